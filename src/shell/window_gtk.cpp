// GTK 3 window with a WebKitGTK 4.1 view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/main_window.h"

namespace tarvolo {
namespace {

gboolean confirm_close(GtkWidget* window, GdkEvent*, gpointer) {
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "確定要關閉 Tarvolo 嗎？");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "關閉後會停止模擬並中斷裝置連線。");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL, "關閉",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_ACCEPT ? FALSE : TRUE;  // TRUE keeps the window open
}

class GtkMainWindow : public MainWindow {
 public:
  void run(const WindowOptions& options) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) throw WindowError("gtk_window_new failed");
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    if (!view) throw WindowError("webkit_web_view_new failed");
    gtk_container_add(GTK_CONTAINER(window), view);

    g_signal_connect(window, "delete-event", G_CALLBACK(confirm_close), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
  }
};

}  // namespace

std::unique_ptr<MainWindow> create_platform_window() {
  // No display: the caller falls back to the browser.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkMainWindow>();
}

}  // namespace tarvolo
