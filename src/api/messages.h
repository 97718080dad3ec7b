#pragma once
// User-facing texts that several endpoints answer with, written once so that
// the endpoints cannot drift apart. Texts used by one endpoint stay beside it.

namespace tarvolo::api {

// A teleport or walk asked for while the connected phone no longer answers.
inline constexpr const char* DEVICE_OFFLINE = "裝置已離線，請重新連接";
// A teleport whose position did not reach the phone.
inline constexpr const char* LOCATION_WRITE_FAILED =
    "定位寫入失敗，請確認裝置連線與 Developer Mode。";
// A walk the simulator would not start.
inline constexpr const char* ROUTE_START_FAILED = "無法啟動路線，請確認裝置已連線。";
inline constexpr const char* COORDINATES_MISSING = "缺少座標";
inline constexpr const char* COORDINATES_OUT_OF_RANGE = "座標超出有效範圍。";
inline constexpr const char* SPEED_NOT_A_NUMBER = "速度必須是有效數值。";
inline constexpr const char* SPEED_OUT_OF_RANGE = "速度必須介於 0.3 到 30 m/s。";
// Wireless debugging forms.
inline constexpr const char* PORT_NOT_A_NUMBER = "Port 必須是數字";
inline constexpr const char* SERIAL_MISSING = "請指定裝置 serial";

}  // namespace tarvolo::api
