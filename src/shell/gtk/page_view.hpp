#pragma once
// The page in the GTK window: a WebKit view that loads the embedded files from our own scheme,
// stays on it, and speaks the page protocol with the page's bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/command_worker.hpp"
#include "shell/gtk/gtk_util.hpp"
#include "shell/page_protocol.hpp"

namespace ekr::shell {

class PageView {
 public:
  // Called on the GTK thread when the page can no longer run (its renderer died, the rules
  // that keep it local were refused); the program ends then.
  using Fatal = std::function<void(const std::string&)>;

  // Builds the view into `window`. Commands go to `worker`, window operations to `window_ops`;
  // both outlive the view. `key` is this run's key of the page bridge.
  [[nodiscard]] static std::expected<std::unique_ptr<PageView>, std::string> create(
      GtkWindow* window, WindowOperations& window_ops, CommandWorker& worker, std::string key,
      Fatal on_fatal);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Loads the page once the rules that keep it local are in force.
  void load();
  // No page load and no command from here on.
  void close() { closed_ = true; }
  // Hands an event the back end pushes (JSON text) to the page's bridge; GTK thread.
  void push_event(const std::string& event_json);

 private:
  PageView(WindowOperations& window_ops, CommandWorker& worker, std::string key, Fatal on_fatal);

  void on_page_message(JSCValue* value, WebKitScriptMessageReply* reply);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void serve_embedded(WebKitURISchemeRequest* request, gpointer);
  static void on_rules_compiled(GObject* store, GAsyncResult* result, gpointer self);

  // A folder of our own, removed with its content when the owner goes.
  struct TempDir {
    std::string path;
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
  };

  CommandWorker& worker_;
  PageProtocol protocol_;
  Fatal on_fatal_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitUserContentFilterStore> rule_store_;
  GObjectPtr<GCancellable> cancel_;
  TempDir rule_dir_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  bool closed_ = false;
};

}  // namespace ekr::shell
