// Settings endpoints: preferences, overlay stubs, statistics switch, the
// application's own update and the feedback mail.

#include <unistd.h>

#include <cstdio>

#include "api/app.h"
#include "common/desktop_runtime.h"
#include "common/event.h"
#include "common/text.h"
#include "content/desktop_preferences.h"
#include "data/desktop_updater.h"
#include "data/feedback_mail.h"

namespace tarvolo::api {
namespace {

// Registers the settings endpoints. Preference reads and writes go through a preference store
// inside with_preferences, which turns store errors into 500 answers; theme and overlay effect are
// normalised by choice_text and checked against allowed lists before any write. Overlay routes
// give fixed answers. The version routes wrap the updater's check, download and install results
// through the answer overloads, and a launched installer that schedules a restart starts a worker
// that waits, disconnects the device and ends the process. SettingsDeps lets callers supply the
// store, updater and exit action.
constexpr const char* OVERLAY_DESKTOP_ONLY =
    "懸浮視窗是 Android 專屬功能；桌面版請使用主視窗或全域搖桿控制。";

// A body field as the preference endpoints read it: falsy values are empty
// text, other non-text values their text form; trimmed and lower-cased.
std::string choice_text(const Json& data, const char* key) {
  const Json* value = member(data, key);
  std::string text;
  if (!value || value->is_null()) {
    text = "";
  } else if (value->is_string()) {
    text = value->get<std::string>();
  } else if (value->is_boolean()) {
    // true becomes "true" and false empty text; a number becomes its JSON text unless zero, so 2
    // gives "2" and 0 gives "".
    text = value->get<bool>() ? "true" : "";
  } else if (value->is_number()) {
    text = value->get<double>() == 0 ? "" : value->dump();
  } else {
    text = value->empty() ? "" : value->dump();
  }
  // Trimming and lower-casing make " Dark " and "dark" the same choice.
  return ascii_lower(trim(text));
}

template <typename Fn>
void with_preferences(httplib::Response& res, Fn&& fn) {
  try {
    fn();
  } catch (const DesktopPreferenceError& e) {
    send_error(res, 500, e.what());
  }
}

// A started installer answers 200; one that could not start, 409.
Json answer(const InstallerLaunch& r) {
  // A failed launch carries only the launcher's error; the HTTP status is chosen by the caller.
  if (!r.launched) return Json{{"success", false}, {"launched", false}, {"error", r.error}};
  return Json{{"success", true},
              {"launched", true},
              {"restart_scheduled", r.restart_scheduled},
              {"installer_path", r.installer_path}};
}

// The release record follows the fixed fields, in the manifest's field order.
Json answer(const UpdateCheck& r) {
  if (!r.ok)
    return Json{{"success", false},
                {"has_update", false},
                {"current_version", r.current_version},
                {"error", r.error}};
  if (!r.supported)
    return Json{{"success", true},
                {"has_update", false},
                {"current_version", r.current_version},
                {"platform", r.platform},
                {"architecture", r.architecture},
                {"supported", false}};
  Json out = {{"success", true},
              {"has_update", r.has_update},
              {"current_version", r.current_version},
              {"supported", true}};
  // Release fields are copied last, so a release key named like a fixed field overwrites that
  // field.
  for (auto it = r.release.begin(); it != r.release.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The check's answer with the download's outcome added; a check that found
// nothing to fetch replaces the release message with its own.
Json answer(const UpdateDownload& r) {
  // Starting from the check's answer makes a failed check report exactly as /api/version/check
  // would, with no download fields.
  Json out = answer(r.check);
  if (!r.check.ok) return out;
  if (!r.error.empty()) {
    out["success"] = false;
    out["downloaded"] = false;
    out["error"] = r.error;
  } else if (!r.check.has_update) {
    out["downloaded"] = false;
    out["message"] = "目前已是最新版。";
  } else {
    out["downloaded"] = r.downloaded;
    out["installer_path"] = r.installer_path;
  }
  return out;
}

}  // namespace

void register_settings_routes(Router& router, LocationSimulator& simulator, WorkerGroup& workers,
                              SettingsDeps deps) {
  // Each dependency left empty gets a default: the shared preference store, a new update manager,
  // and an exit that flushes stdout and stderr and then calls _exit(0).
  auto prefs = deps.preferences ? deps.preferences : &default_preference_store();
  auto updater = deps.updater ? deps.updater : std::make_shared<DesktopUpdateManager>();
  auto exit_process = deps.exit_process ? deps.exit_process : [] {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  };
  const auto exit_delay = deps.install_exit_delay;

  router.get("/api/ui/theme", [prefs](const httplib::Request&, httplib::Response& res) {
    with_preferences(res, [&] {
      send_json(res, Json{{"success", true}, {"theme", prefs->read()["theme"]}});
    });
  });
  router.post("/api/ui/theme", [prefs](const httplib::Request& req, httplib::Response& res) {
    const std::string theme = choice_text(read_json_lenient(req), "theme");
    // The rejection message echoes the normalised text, not the raw body value.
    if (!is_allowed_theme(theme)) return send_error(res, 400, "不支援的外觀設定：" + theme);
    with_preferences(res, [&] {
      prefs->update(Json{{"theme", theme}});
      // The answer reads the stored preferences back rather than echoing the input.
      send_json(res, Json{{"success", true}, {"theme", prefs->read()["theme"]}});
    });
  });

  router.get("/api/ui/overlay-effect", [prefs](const httplib::Request&, httplib::Response& res) {
    with_preferences(res, [&] {
      send_json(res, Json{{"success", true}, {"effect", prefs->read()["overlay_effect"]}});
    });
  });
  router.post(
      "/api/ui/overlay-effect", [prefs](const httplib::Request& req, httplib::Response& res) {
        const std::string effect = choice_text(read_json_lenient(req), "effect");
        if (!is_allowed_overlay_effect(effect))
          return send_error(res, 400, "不支援的浮窗光效：" + effect);
        with_preferences(res, [&] {
          prefs->update(Json{{"overlay_effect", effect}});
          send_json(res, Json{{"success", true}, {"effect", prefs->read()["overlay_effect"]}});
        });
      });

  router.get("/api/analytics/status", [prefs](const httplib::Request&, httplib::Response& res) {
    with_preferences(res, [&] {
      send_json(res, Json{{"success", true}, {"enabled", prefs->read()["analytics_enabled"]}});
    });
  });
  router.post("/api/analytics/set_enabled",
              [prefs](const httplib::Request& req, httplib::Response& res) {
                const Json data = read_json_lenient(req);
                const Json* enabled = member(data, "enabled");
                // Only a JSON boolean is accepted; "true" or 1 answer 400.
                if (!enabled || !enabled->is_boolean())
                  return send_error(res, 400, "enabled 必須是 boolean。");
                with_preferences(res, [&] {
                  // Unlike the other writers, this one answers with the value returned by update
                  // itself.
                  const Json stored = prefs->update(Json{{"analytics_enabled", *enabled}});
                  send_json(res, Json{{"success", true}, {"enabled", stored["analytics_enabled"]}});
                });
              });

  router.get("/api/overlay/status", [](const httplib::Request&, httplib::Response& res) {
    send_json(
        res,
        Json{{"success", true}, {"available", false}, {"can_draw", false}, {"running", false}});
  });
  // The three overlay actions share one handler that always answers 409.
  for (const char* path :
       {"/api/overlay/request_permission", "/api/overlay/enable", "/api/overlay/disable"}) {
    router.post(path, [](const httplib::Request&, httplib::Response& res) {
      send_json(res,
                Json{{"success", false}, {"available", false}, {"error", OVERLAY_DESKTOP_ONLY}},
                409);
    });
  }

  router.get("/api/version/check", [updater](const httplib::Request&, httplib::Response& res) {
    send_json(res, answer(updater->check_update()));
  });
  router.post("/api/version/download", [updater](const httplib::Request&, httplib::Response& res) {
    const UpdateDownload result = updater->download_update();
    // A download whose ok() is false answers 502 while still carrying the full JSON explanation.
    send_json(res, answer(result), result.ok() ? 200 : 502);
  });

  router.post("/api/version/install", [updater, &simulator, &workers, exit_process, exit_delay](
                                          const httplib::Request&, httplib::Response& res) {
    const InstallerLaunch result = updater->install_ready_update();
    // Without a launch nothing is scheduled and the answer is 409.
    if (!result.launched) return send_json(res, answer(result), 409);
    if (result.restart_scheduled) {
      // The update process waits for this process to end before it touches the
      // bundle. An application that stops first ends the wait without exiting.
      workers.start("install-exit", [&simulator, exit_process, exit_delay](std::stop_token stop) {
        Event never;
        // The event is never set, so the wait ends on exit_delay or on the worker's stop request;
        // a stop returns without disconnecting or exiting.
        never.wait(exit_delay, stop);
        if (stop.stop_requested()) return;
        try {
          // A disconnect error is printed and the process exits anyway.
          simulator.disconnect_device();
        } catch (const std::exception& e) {
          std::printf("⚠️  關閉裝置連線時發生錯誤: %s\n", e.what());
        }
        exit_process();
      });
    }
    send_json(res, answer(result));
  });

  router.post("/api/feedback/email", [](const httplib::Request&, httplib::Response& res) {
    const std::string url = feedback_mail_url(get_desktop_status());
    try {
      // Only the no_mail_app outcome answers 409; any other outcome counts as opened.
      if (open_mail_url(url, platform_key(), current_system_programs()) ==
          MailOpenOutcome::no_mail_app)
        return send_error(res, 409, "系統沒有可用的 Email App。");
    } catch (const MailOpenError& e) {
      return send_error(res, 500, std::string("無法開啟 Email App：") + e.what());
    }
    send_json(res, Json{{"success", true}, {"opened", true}});
  });
}

}  // namespace tarvolo::api
