#include "analytics/Sink.h"

namespace vlx::analytics {

void SinkGA::Send(RequestProcessor&) {}

}  // namespace vlx::analytics
