// CoreLocation from a request thread: the manager lives on the main thread,
// the request thread waits for the first accepted fix within the time-out.
// CoreLocation is loaded from its bundle at run time; only Foundation links.

#import <Foundation/Foundation.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/mac_location_capture.h"

namespace {

constexpr const char* FOUNDATION_MISSING = "Mac 定位元件未完整安裝，請重新安裝 Tarvolo。";
constexpr const char* BUNDLE_FAILED = "無法載入 Mac 定位服務，請重新啟動 Tarvolo。";
constexpr const char* NO_MANAGER_CLASS = "這台 Mac 無法使用定位服務。";
constexpr const char* NO_DELEGATE = "無法啟動 Mac 定位服務，請重新啟動 Tarvolo。";
constexpr const char* TIMED_OUT = "讀取真實位置逾時，請確認 Mac 已開啟定位並靠近窗邊後重試。";
constexpr const char* UNAVAILABLE = "Mac 暫時無法取得真實位置，請稍後重試。";
constexpr const char* SERVICES_OFF = "Mac 定位服務已關閉，請在系統設定開啟後重試。";
constexpr const char* PERMISSION = "Tarvolo 的 Mac 定位權限未開啟，請到系統設定允許後重試。";
constexpr const char* FAILED_NEAR_WINDOW = "Mac 暫時無法取得真實位置，請靠近窗邊後重試。";
constexpr const char* UNREADABLE = "Mac 回傳的真實位置無法解析，請重新啟動 Tarvolo 後再試。";

constexpr int STATUS_NOT_DETERMINED = 0;
constexpr int STATUS_RESTRICTED = 1;
constexpr int STATUS_DENIED = 2;
constexpr NSInteger ERROR_DENIED = 1;
constexpr double BEST_ACCURACY = -1.0;
// Once the main thread has begun a capture it serves the stop promptly; the
// bound only keeps a request thread from hanging on a stuck loop.
constexpr auto STOP_WAIT = std::chrono::seconds(5);

// What the main thread's callbacks leave for the request thread. Guarded, so
// it stays sound even when the main thread never gets to the stop.
struct CaptureState {
  std::mutex mutex;
  std::condition_variable changed;
  bool began = false;
  bool completed = false;
  bool stopped = false;
  std::optional<tarvolo::MacLocationSnapshot> snapshot;
  std::optional<std::string> error_message;
  double accuracy_limit = 0.0;
  std::int64_t age_limit = 0;

  void set(bool CaptureState::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
  void fail(const char* message) {
    {
      std::lock_guard lock(mutex);
      error_message = message;
      completed = true;
    }
    changed.notify_all();
  }
};

}  // namespace

// The selectors sent to CoreLocation's objects, typed as its headers type them.
typedef struct {
  double latitude;
  double longitude;
} TarvoloCoordinate;  // CLLocationCoordinate2D

@protocol TarvoloLocationManager <NSObject>
+ (BOOL)locationServicesEnabled;
- (void)setDelegate:(id)delegate;
- (void)setDesiredAccuracy:(double)accuracy;
- (int)authorizationStatus;
- (void)requestWhenInUseAuthorization;
- (void)startUpdatingLocation;
- (void)stopUpdatingLocation;
@end

@protocol TarvoloLocation <NSObject>
- (TarvoloCoordinate)coordinate;
- (double)horizontalAccuracy;
- (NSDate*)timestamp;
@end

@interface TarvoloLocationDelegate : NSObject {
 @public
  std::shared_ptr<CaptureState> _state;
  Class<TarvoloLocationManager> _managerClass;
  id<TarvoloLocationManager> _manager;
}
- (void)beginCapture;
- (void)stopCapture;
@end

@implementation TarvoloLocationDelegate

- (void)beginCapture {
  _state->set(&CaptureState::began);
  if (![_managerClass locationServicesEnabled]) {
    _state->fail(SERVICES_OFF);
    return;
  }
  _manager = [[(Class)_managerClass alloc] init];
  [_manager setDelegate:self];
  [_manager setDesiredAccuracy:BEST_ACCURACY];
  const int status = [_manager authorizationStatus];
  if (status == STATUS_RESTRICTED || status == STATUS_DENIED) {
    _state->fail(PERMISSION);  // the manager goes at the stop
    return;
  }
  if (status == STATUS_NOT_DETERMINED) [_manager requestWhenInUseAuthorization];
  [_manager startUpdatingLocation];
}

- (void)stopCapture {
  if (_manager != nil) {
    [_manager stopUpdatingLocation];
    [_manager setDelegate:nil];
    _manager = nil;
  }
  _state->set(&CaptureState::stopped);
}

- (void)locationManagerDidChangeAuthorization:(id<TarvoloLocationManager>)manager {
  const int status = [manager authorizationStatus];
  if (status == STATUS_RESTRICTED || status == STATUS_DENIED) _state->fail(PERMISSION);
}

- (void)locationManager:(id)manager didFailWithError:(NSError*)error {
  (void)manager;
  const NSInteger code = error != nil ? [error code] : -1;
  _state->fail(code == ERROR_DENIED ? PERMISSION : FAILED_NEAR_WINDOW);
}

- (void)locationManager:(id)manager didUpdateLocations:(NSArray*)locations {
  (void)manager;
  if (locations == nil || [locations count] == 0) return;
  CaptureState& state = *_state;
  @try {
    try {
      id<TarvoloLocation> last = [locations lastObject];
      const TarvoloCoordinate coordinate = [last coordinate];
      const double accuracy = [last horizontalAccuracy];
      NSDate* timestamp = [last timestamp];
      if (timestamp == nil) throw std::runtime_error("no timestamp");
      double accuracy_limit = 0.0;
      std::int64_t age_limit = 0;
      {
        std::lock_guard lock(state.mutex);
        accuracy_limit = state.accuracy_limit;
        age_limit = state.age_limit;
      }
      try {
        const std::int64_t captured_at_ms = tarvolo::location_time_ms_from_seconds(
            [timestamp timeIntervalSince1970], tarvolo::LocationSource::mac);
        const auto snapshot =
            tarvolo::validate_location_snapshot(coordinate.latitude, coordinate.longitude, accuracy,
                                                captured_at_ms, accuracy_limit, age_limit);
        {
          std::lock_guard lock(state.mutex);
          state.snapshot = snapshot;
          state.completed = true;
        }
        state.changed.notify_all();
      } catch (const tarvolo::MacLocationError& rejection) {
        // A rejected fix does not end the capture; its reason becomes the time-out's.
        std::lock_guard lock(state.mutex);
        state.error_message = rejection.what();
      }
    } catch (const std::exception&) {
      state.fail(UNREADABLE);
    }
  } @catch (NSException*) {
    state.fail(UNREADABLE);
  }
}

@end

namespace tarvolo {

MacLocationSnapshot capture_current_mac_location(double timeout_seconds,
                                                 double accuracy_limit_meters,
                                                 std::int64_t age_limit_ms) {
  check_location_timeout(timeout_seconds);
  // Nothing is thrown inside the pool, so it is always drained.
  const char* failure = nullptr;
  CaptureOutcome outcome;
  @autoreleasepool {
    Class manager_class = nil;
    TarvoloLocationDelegate* delegate = nil;
    NSBundle* bundle = nil;
    if (NSClassFromString(@"NSBundle") == nil) {
      failure = FOUNDATION_MISSING;
    } else if ((bundle = [NSBundle
                    bundleWithPath:@"/System/Library/Frameworks/CoreLocation.framework"]) == nil ||
               ![bundle load]) {
      failure = BUNDLE_FAILED;
    } else if ((manager_class = NSClassFromString(@"CLLocationManager")) == nil) {
      failure = NO_MANAGER_CLASS;
    } else if ((delegate = [[TarvoloLocationDelegate alloc] init]) == nil) {
      failure = NO_DELEGATE;
    } else {
      auto state = std::make_shared<CaptureState>();
      state->accuracy_limit = accuracy_limit_meters;
      state->age_limit = age_limit_ms;
      delegate->_state = state;
      delegate->_managerClass = (Class<TarvoloLocationManager>)manager_class;

      [delegate performSelectorOnMainThread:@selector(beginCapture)
                                 withObject:nil
                              waitUntilDone:NO];
      const auto timeout = std::chrono::duration<double>(timeout_seconds);
      std::unique_lock lock(state->mutex);
      const bool completed =
          state->changed.wait_for(lock, timeout, [&] { return state->completed; });
      const bool began = state->began;
      lock.unlock();

      // The stop is queued after the begin, so it runs whenever the begin
      // does. A main thread that never began (no event loop runs there, as
      // in the browser fall-back) is not waited on.
      [delegate performSelectorOnMainThread:@selector(stopCapture) withObject:nil waitUntilDone:NO];
      lock.lock();
      if (began) state->changed.wait_for(lock, STOP_WAIT, [&] { return state->stopped; });
      outcome = CaptureOutcome{!completed, state->snapshot, state->error_message};
    }
  }
  if (failure) throw MacLocationError(failure);
  return finish_capture(outcome, TIMED_OUT, UNAVAILABLE);
}

}  // namespace tarvolo
