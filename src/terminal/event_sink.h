// Where terminal sessions send their events. The terminal layer needs nothing
// of the window but this; the backend hands over its window shell, which is
// one.

#ifndef TARVOLEN_TERMINAL_EVENT_SINK_H_
#define TARVOLEN_TERMINAL_EVENT_SINK_H_

#include <string>

#include <nlohmann/json.hpp>

namespace tarvolen {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends a named event; data is a JSON array of the event's items, whose
  // object keys keep their order. May be called from any thread; events of
  // one caller must arrive in order.
  virtual void EmitEvent(const std::string& name, const nlohmann::ordered_json& data) = 0;
};

}  // namespace tarvolen

#endif  // TARVOLEN_TERMINAL_EVENT_SINK_H_
