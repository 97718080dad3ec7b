#pragma once
// The native window that shows the front end. One small interface so each
// platform's web view (GTK/WebKit here, WKWebView and WebView2 elsewhere) can
// sit behind it.

#include <memory>
#include <stdexcept>
#include <string>

namespace tarvolo {

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Shows the window and runs the event loop until the user closes it.
  // Throws WindowError when the window cannot be created or run.
  virtual void run(const WindowOptions& options) = 0;
};

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's window, or null when its web-view component (or a display)
// is not available.
std::unique_ptr<MainWindow> create_platform_window();

}  // namespace tarvolo
