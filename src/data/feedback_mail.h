#pragma once
// The pre-filled feedback mail, handed to the system's mail application.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "data/system_programs.h"

namespace tarvolo {

// The support address (a deployment setting).
extern const char* const SUPPORT_EMAIL;

// The system refused to open the address; the message says why.
class MailOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// UTF-8 percent-encoding of a form field: letters, digits and _.-~ kept, a
// space as '+', every other byte as %XX (upper-case hex).
[[nodiscard]] std::string form_encode(const std::string& text);

// mailto: URL with subject and body; `status` is the desktop status record.
[[nodiscard]] std::string feedback_mail_url(const nlohmann::ordered_json& status);

enum class MailOpenOutcome { opened, no_mail_app };
// Opens the address with the platform's handler (open, xdg-open, or the
// Windows shell). Throws MailOpenError when the system reports an error.
[[nodiscard]] MailOpenOutcome open_mail_url(const std::string& url, const std::string& platform,
                                            const SystemPrograms& programs);

}  // namespace tarvolo
