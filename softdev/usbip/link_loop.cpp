#include "softdev/usbip/link_loop.h"

#include <array>
#include <memory>
#include <new>

#include "common/log.h"
#include "common/log_throttle.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/link_serve.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

namespace {

constexpr const char* kReadName = "zelto_soft_device_read";

// Positions in the wait: the first signalled one in this order is served.
enum WaitSlot : platform::Dword { kWaitRead = 0, kWaitInt, kWaitPb, kWaitCp, kWaitShutdown, kWaitSignal, kWaitCount };

}  // namespace

void handle_term_signal(const DeviceSession& s) {
  log_msg(ZELTO_DBG_DBG, "Zelto term signale received\n");
  s.run.program.clear_signal_exit();
  s.phone.set_link_down();
}

int zelto_soft_device_read(platform::DeviceHandle& bus, const DeviceSession& s, std::span<uint8_t> request_buf,
                           ReplyWriter& w) {
  log_msg(ZELTO_DBG_VDBG, "In %s:%d\n", kReadName, __LINE__);
  platform::Dword got = 0;
  const platform::Dword err = bus.read_record(request_buf, got);
  if (err == platform::kErrorMoreData) {
    // No request is that long; the driver has already discarded the rest of the record, so the
    // next read starts at the next one. Whoever sends such records may send many: the line is
    // throttled.
    uint64_t left_out = 0;
    if (s.device.link_lines.oversized_record.admit(&left_out)) {
      LOG_ERR("soft device read dropped a record longer than %zu bytes (%llu more dropped unlogged)\n",
              request_buf.size(), static_cast<unsigned long long>(left_out));
    }
    return 0;
  }
  if (err != platform::kErrorSuccess) {
    LOG_ERR("soft device read failed: (%ld)\n", static_cast<long>(err));
    return -1;
  }
  if (got < kUsbipHeaderBytes) {
    // Nothing the driver sends is shorter than a header: there is no request to run.
    if (s.device.link_lines.short_read.admit(ZELTO_DBG_ERR)) {
      LOG_ERR("soft device read short record: (%ld)%s\n", static_cast<long>(got),
              s.device.link_lines.short_read.note());
    }
    return 0;
  }
  // A negative result leaves the request unanswered; the next one is read all the same.
  process_dev_data(s, w, request_buf.first(got));
  return 0;
}

LinkLoop::LinkLoop(platform::DeviceHandle& bus, const DeviceSession& s, const platform::Event& stop,
                   std::span<uint8_t> request_buf, ReplyWriter& w)
    : bus_(bus),
      session_(s),
      request_buf_(request_buf),
      writer_(w),
      never_set_(platform::create_event(platform::ResetMode::Manual, false)),
      waits_(std::array<platform::Waitable*, kWaitCount>{&bus.data(), s.events.int_complete.get(),
                                                         s.events.pb_complete.get(), s.events.cp_complete.get(),
                                                         stop.get(), s.run.program.signal_exit_event().get()}) {}

LinkLoop::Pass LinkLoop::run_pass(platform::Dword timeout_ms) {
  const platform::Dword r = waits_.wait(timeout_ms);
  switch (r) {
    case platform::kWaitObject0 + kWaitRead:
      if (zelto_soft_device_read(bus_, session_, request_buf_, writer_) != 0) {
        reading_ = false;
        waits_.replace(kWaitRead, never_set_.get());
      }
      break;
    case platform::kWaitObject0 + kWaitInt:
      serve_int_complete(session_.device, writer_);
      break;
    case platform::kWaitObject0 + kWaitPb:
      serve_pb_complete(session_.device, writer_);
      break;
    case platform::kWaitObject0 + kWaitCp:
      serve_cp_complete(session_.device, writer_);
      break;
    case platform::kWaitObject0 + kWaitShutdown:
      log_msg(ZELTO_DBG_WRN, "Received SoftDevice Shutdown event.....\n");
      return Pass::Leave;
    case platform::kWaitObject0 + kWaitSignal:
      handle_term_signal(session_);
      return Pass::Leave;
    case platform::kWaitTimeout:
      break;
    default:
      return Pass::Leave;
  }
  return Pass::Continue;
}

void LinkLoop::run() {
  log_msg(ZELTO_DBG_VDBG, "In read_async\n");
  while (run_pass() == Pass::Continue) {
  }
  // A signal that came with the shutdown still has to end the session.
  if (session_.run.program.signal_exit.load() != 0) handle_term_signal(session_);
}

void zelto_read_device_data_and_process(platform::DeviceHandle& bus, const DeviceSession& s,
                                        const platform::Event& stop) {
  log_msg(ZELTO_DBG_VDBG, "In %s:%d\n", kLinkLoopLogFunction, __LINE__);
  std::unique_ptr<uint8_t[]> request_buf(new (std::nothrow) uint8_t[kDevBufferBytes]);
  std::unique_ptr<ReplyWriter> writer;
  if (request_buf) {
    try {
      writer = std::make_unique<ReplyWriter>(
          [&bus](std::span<const uint8_t> record) { return bus.write_record(record); }, kDevBufferBytes);
    } catch (const std::bad_alloc&) {
    }
  }
  if (!request_buf || !writer) {
    LOG_ERR("cannot allocate buffer\n");
    return;
  }
  LinkLoop loop(bus, s, stop, std::span<uint8_t>(request_buf.get(), kDevBufferBytes), *writer);
  loop.run();
  log_msg(ZELTO_DBG_WRN, "%s: exited\n", kLinkLoopLogFunction);
}

}  // namespace zelto::softdev
