#include "applog/FileSink.h"

#include "applog/StreamSink.h"

namespace vemo::log {

FileSink::FileSink(const std::filesystem::path& path) : stream_(&file_) {
    // One retry, for a failure that passes (an interrupted open, a moment without descriptors).
    if (!file_.Open(path)) file_.Open(path);
    if (file_.IsOpen()) {
        inner_ = std::make_unique<StreamSink>(&stream_);
    } else {
        inner_ = std::make_unique<NullSink>();
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    inner_.reset();
    file_.Close();
}

}  // namespace vemo::log
