/*
 * Lets a worker thread ask for a folder and sleep until the GTK thread has the answer. choose()
 * files a shared request, posts open() and waits on the request's condition variable; the dialog's
 * response handler or close() fills in the choice and wakes it. The pending list is how close()
 * finds the requests still waiting. The hub's mutex and a request's mutex are never held together.
 */
#include "shell/gtk/folder_chooser.hpp"

#include <algorithm>

#include "shell/gtk/gtk_util.hpp"

namespace ekr::shell {

struct FolderChooserHub::Request {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;                       // guarded by m
  sources::FolderChoice choice;            // guarded by m
  GtkFileChooserNative* dialog = nullptr;  // GTK thread only; owned while open
  FolderChooserHub* hub = nullptr;

  void finish(std::string chosen) {
    {
      std::lock_guard lock(m);
      // First answer wins: a response and close() may both get here, and the later one must not
      // overwrite the choice.
      if (done) return;
      done = true;
      choice.chosen = std::move(chosen);
    }
    cv.notify_all();
  }
  // GTK thread.
  void drop_dialog() {
    if (!dialog) return;
    GtkFileChooserNative* d = dialog;
    // Cleared before the teardown, so a second call finds nothing left to release.
    dialog = nullptr;
    g_signal_handlers_disconnect_by_data(d, this);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
    g_object_unref(d);
  }
};

namespace {
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<FolderChooserHub::Request*>(data);
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (path) chosen = path.get();
  }
  // The dialog goes first: once finished, the waiting worker may drop the request.
  req->drop_dialog();
  req->finish(std::move(chosen));
}
}  // namespace

std::expected<sources::FolderChoice, std::string> FolderChooserHub::choose(
    const std::string& title, const std::string& current) {
  auto req = std::make_shared<Request>();
  req->hub = this;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return sources::FolderChoice{};
    pending_.push_back(req);
  }
  const bool posted = post_to_ui([this, req, title, current] { open(req, title, current); });
  if (!posted) {
    std::lock_guard lock(mutex_);
    // No open() will run for this request, so it has to leave the list here.
    std::erase(pending_, req);
    return std::unexpected("nie można otworzyć okna wyboru folderu");
  }
  sources::FolderChoice choice;
  {
    std::unique_lock lock(req->m);
    req->cv.wait(lock, [&] { return req->done; });
    choice = req->choice;
  }
  std::lock_guard lock(mutex_);
  std::erase(pending_, req);
  return choice;
}

void FolderChooserHub::open(const std::shared_ptr<Request>& req, const std::string& title,
                            const std::string& current) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // close() has answered it already
  }
  // Native chooser: the desktop portal's where one runs, GTK's own dialog otherwise.
  req->dialog = gtk_file_chooser_native_new(
      title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Wybierz", "_Anuluj");
  auto* chooser = GTK_FILE_CHOOSER(req->dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (!current.empty()) gtk_file_chooser_set_current_folder(chooser, current.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(req->dialog), TRUE);
  // The handler gets a bare pointer; the pending list and choose() keep the request alive while it
  // waits.
  g_signal_connect(req->dialog, "response", G_CALLBACK(on_response), req.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(req->dialog));
}

void FolderChooserHub::close() {
  std::vector<std::shared_ptr<Request>> open_ones;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Copied because finish() wakes workers that erase their entries from the list; the copies
    // also keep each request alive for drop_dialog() below.
    open_ones = pending_;
  }
  for (auto& req : open_ones) {
    req->finish({});
    req->drop_dialog();
  }
}

}  // namespace ekr::shell
