#pragma once
// The GTK folder chooser for pick_folder: asked from the command worker, shown on the GTK
// thread over the main window.
#include <gtk/gtk.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sources/folders.hpp"

namespace ekr::shell {

class FolderChooserHub {
 public:
  explicit FolderChooserHub(GtkWindow* parent) : parent_(parent) {}
  ~FolderChooserHub() { close(); }
  FolderChooserHub(const FolderChooserHub&) = delete;
  FolderChooserHub& operator=(const FolderChooserHub&) = delete;

  // Worker thread: shows the chooser on the GTK thread and waits for the answer. A
  // cancelled chooser, or one still open when the program ends, answers an empty choice.
  std::expected<sources::FolderChoice, std::string> choose(const std::string& title,
                                                           const std::string& current);
  // GTK thread: answers every open chooser with "cancelled" and refuses new ones.
  void close();

  struct Request;

 private:
  void open(const std::shared_ptr<Request>& req, const std::string& title,
            const std::string& current);

  GtkWindow* parent_;
  std::mutex mutex_;
  bool closed_ = false;                            // guarded by mutex_
  std::vector<std::shared_ptr<Request>> pending_;  // guarded by mutex_
};

}  // namespace ekr::shell
