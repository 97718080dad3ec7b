/*
 * Builds a pre-filled feedback mailto: address and hands it to the platform's opener program.
 * feedback_mail_url reads the app and system fields from the status record through text_of,
 * percent-encodes the subject and body with form_encode, and puts the support address in front.
 * open_mail_url then runs open or xdg-open on that URL with a 15-second timeout and maps the
 * result to an outcome or a MailOpenError. On win32 it returns no_mail_app without running
 * anything.
 */
#include "data/feedback_mail.h"

#include "common/process.h"

namespace tarvolo {

const char* const SUPPORT_EMAIL = TARVOLO_SUPPORT_EMAIL;

namespace {

// A missing or null key gives an empty string, so the body shows a blank instead of failing. A
// non-string value is written as its JSON text, so the number 3 becomes "3".
std::string text_of(const nlohmann::ordered_json& status, const char* key) {
  const auto it = status.find(key);
  if (it == status.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Each byte is handled on its own, so a three-byte UTF-8 character becomes three %XX groups (nine
// output characters). A space becomes '+', so "a b" gives "a+b".
std::string form_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one: byte 0xE6 gives '%', 'E', '6'.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string feedback_mail_url(const nlohmann::ordered_json& status) {
  const std::string body = "請描述遇到的問題或建議：\n\nApp: " + text_of(status, "app_version") +
                           "\nSystem: " + text_of(status, "platform_name") + " " +
                           text_of(status, "platform_version") + " (" +
                           text_of(status, "architecture") + ")\n";
  // The support address is inserted as it stands; only the subject and body values are encoded.
  return std::string("mailto:") + SUPPORT_EMAIL +
         "?subject=" + form_encode("Tarvolo 桌面版意見反應") + "&body=" + form_encode(body);
}

MailOpenOutcome open_mail_url(const std::string& url, const std::string& platform,
                              const SystemPrograms& programs) {
  if (platform == "win32") {
    // The Windows build opens it through ShellExecuteW; nothing else can here.
    return MailOpenOutcome::no_mail_app;
  }
  const bool mac = platform == "darwin";
  ProcessOptions options;
  options.timeout = std::chrono::seconds(15);
  options.output = ProcessOutput::capture;
  // Every platform other than win32 and darwin uses xdg-open.
  const std::string program = (mac ? programs.open : programs.xdg_open).string();
  const ProcessResult r = run_process({program, url}, options);
  // No opener installed at all: nothing on this system can take the address.
  if (!r.started) return MailOpenOutcome::no_mail_app;
  // The opener did start, so a timeout is an error and not a missing mail app.
  if (r.timed_out) throw MailOpenError(program + " 沒有在 15 秒內回應");
  if (r.exit_code == 0) return MailOpenOutcome::opened;
  // open: 1 when no application claims the scheme. xdg-open: 3 no tool for
  // the desktop, 4 the handler failed or none is configured.
  if ((mac && r.exit_code == 1) || (!mac && (r.exit_code == 3 || r.exit_code == 4)))
    return MailOpenOutcome::no_mail_app;
  // Standard error is preferred, and standard output is used only when error is empty. Trailing
  // newlines, carriage returns and spaces are stripped, and the message is cut to its first 240
  // bytes.
  std::string detail = r.err.empty() ? r.out : r.err;
  while (!detail.empty() &&
         (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' '))
    detail.pop_back();
  // When there is no text at all, the message is the program path followed by "exit" and the code,
  // such as "… exit 2".
  throw MailOpenError(detail.empty() ? program + " exit " + std::to_string(r.exit_code)
                                     : detail.substr(0, 240));
}

}  // namespace tarvolo
