#pragma once
// This computer's position through GeoClue 2 on the system D-Bus (Linux).

#include <optional>
#include <string>

#include "common/location_capture_rules.h"

namespace tarvolo {

inline constexpr const char* GEOCLUE_NO_BUS_MESSAGE =
    "無法連線到系統的 D-Bus，請確認電腦的定位服務可用後重試。";
inline constexpr const char* GEOCLUE_NO_SERVICE_MESSAGE =
    "這台電腦沒有可用的定位服務（GeoClue），請安裝並啟用 geoclue-2.0 後重試。";
inline constexpr const char* GEOCLUE_PERMISSION_MESSAGE =
    "Tarvolo 無法使用這台電腦的定位，請在系統設定開啟定位服務並允許 Tarvolo 後重試。";
inline constexpr const char* GEOCLUE_TIMEOUT_MESSAGE =
    "讀取真實位置逾時，請確認電腦已開啟定位服務後重試。";
inline constexpr const char* GEOCLUE_FAILED_MESSAGE = "電腦暫時無法取得真實位置，請稍後重試。";
inline constexpr const char* GEOCLUE_UNREADABLE_MESSAGE =
    "電腦回傳的真實位置無法解析，請稍後再試。";

// GeoClue's accuracy level for the most exact fix it has.
inline constexpr unsigned GEOCLUE_ACCURACY_EXACT = 8;

class GeoClueLocationCapture : public LocationCapture {
 public:
  // `bus_address` replaces the system bus (a development run's setting);
  // `desktop_id` names the application to GeoClue's permission agent.
  explicit GeoClueLocationCapture(std::optional<std::string> bus_address = std::nullopt,
                                  std::string desktop_id = "tarvolo")
      : bus_address_(std::move(bus_address)), desktop_id_(std::move(desktop_id)) {}

  // One client per capture on its own connection, so captures on several
  // request threads do not share state.
  [[nodiscard]] MacLocationSnapshot capture(double timeout_seconds, double accuracy_limit_meters,
                                            std::int64_t age_limit_ms) override;

 private:
  std::optional<std::string> bus_address_;
  std::string desktop_id_;
};

}  // namespace tarvolo
