// How the re-route threads end: the supervisor's stop request at the gate, set-up failures by fault
// injection, and loop errors of the endpoint that end only their period.
#include <gtest/gtest.h>

#include "tests/unit/reroute_threads/reroute_threads_fixture.h"

using namespace zelto::shell;

namespace {

using namespace reroute_threads_test;

// ---- Stopping ------------------------------------------------------------------------------------

TEST_F(RerouteThreads, IdleThreadEndsWhenTheSupervisorOpensTheGateWithTheStopRequest) {
  // For each flow, a ready thread waits at its gate. Opening the gate without a stop request must
  // not end it within kQuietMs.
  for (const Flow* f : {&kRender, &kCapture}) {
    SCOPED_TRACE(f->name);
    // A 48 kHz stereo default sink and default source, so that either flow opens its endpoint in
    // normal mode.
    PulseSetup setup;
    setup.sinks = {{"spk", "Speakers", 48000, 2}};
    setup.sources = {{"mic", "Mic", 48000, 2}};
    setup.default_sink = "spk";
    setup.default_source = "mic";
    start_server(setup);
    start_thread(*f);
    ASSERT_TRUE(ready());
    // The open gate alone does not end the thread.
    gate_->set();
    EXPECT_FALSE(worker_->wait_done(kQuietMs));
    // Requests the stop, then opens the gate. The thread must end within kBoundMs.
    stop_thread();
    // Each flow's iteration tears its server down. The next start_server builds a fresh one.
    daemon_.reset();
    server_.reset();
  }
  // The worker's own stop request is a stop path too.
  start_thread(kRender);
  ASSERT_TRUE(ready());
  EXPECT_TRUE(platform::stop_and_close(worker_, kBoundMs));
  worker_.reset();
}

// ---- Failures by fault injection -----------------------------------------------------------------

TEST_F(RerouteThreads, SetUpFailuresEndInDummyModeWithTheirWarningOrEndTheThread) {
  // A named fault is injected once at thread start, with an optional result for a failed
  // initialize. The case also gives a log line expected to grow, whether ready is reached, and the
  // one message expected.
  struct Case {
    const Flow* flow;
    const char* fault;
    audio::Hresult initialize_result;
    const char* line;
    bool ready;     // else the thread ends without it
    uint32_t post;  // 0: none (normal mode)
  };
  // For example, a failed com_initialize ends the thread before ready with no message. Initialize
  // failing with UNSUPPORTED_FORMAT posts IDM_SPEAKER_CONFIG_FAILED, while failing with E_FAIL
  // posts IDM_NO_SPEAKER.
  const Case cases[] = {
      {&kRender, "com_initialize", 0, "hr=0x80004005", false, 0},
      {&kRender, "create_device_enumerator", 0, "dummy 0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "get_default_audio_endpoint", 0, "dummy 0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_initialize", audio::kAudclntEUnsupportedFormat,
       "Render thread: AUDCLNT_E_UNSUPPORTED_FORMAT(8) AUDCLNT_E_ENDPOINT_CREATE_FAILED(f) hr -2004287480", true,
       IDM_SPEAKER_CONFIG_FAILED},
      {&kRender, "audio_client_initialize", audio::kAudclntEEndpointCreateFailed, "Render Init Failed: 0x8889000f",
       true, IDM_SPEAKER_CONFIG_FAILED},
      {&kRender, "audio_client_initialize", audio::kEFail, "Render Init Failed: 0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_get_session_control", 0, "Unable to retrieve session control: 80004005", true,
       IDM_NO_SPEAKER},
      {&kRender, "audio_client_get_render_client", 0, "0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_get_device_period", 0, "Unable to retrieve device period: 80004005", true,
       IDM_NO_SPEAKER},
      {&kRender, "audio_client_set_event_handle", 0, "hr=0x80004005", true, IDM_NO_SPEAKER},
      {&kRender, "audio_client_start", 0, "0x80004005", true, IDM_NO_SPEAKER},
      {&kCapture, "create_device_enumerator", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "device_activate", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "audio_client_initialize", audio::kAudclntEUnsupportedFormat,
       "Capture thread: AUDCLNT_E_UNSUPPORTED_FORMAT", true, IDM_MIC_CONFIG_FAILED},
      {&kCapture, "audio_client_initialize", audio::kEFail, "Dummy Capture Init failed", true, IDM_NO_MIC},
      {&kCapture, "audio_client_get_session_control", 0, "Unable to retrieve session control: 80004005", true,
       IDM_NO_MIC},
      {&kCapture, "audio_client_get_capture_client", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "audio_client_set_event_handle", 0, "audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      {&kCapture, "audio_client_start", 0, "dummy audio_capture_shared_mode_thread", true, IDM_NO_MIC},
      // The device period is only logged.
      {&kCapture, "audio_client_get_device_period", 0, "CAPTURE defaultDevicePeriod", true, 0},
  };
  // One server serves every case, since no case removes an endpoint.
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  setup.sources = {{"mic", "Mic", 48000, 2}};
  setup.default_sink = "spk";
  setup.default_source = "mic";
  start_server(setup);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flow->name) + " " + c.fault + " " + std::to_string(c.initialize_result));
    const int before = log_.count(c.line);
    // Clears any fault left over from the previous case so it cannot fire in this one.
    platform::clear_faults();
    if (c.initialize_result != 0) audio::set_initialize_fault_result(c.initialize_result);
    start_thread(*c.flow, c.fault);
    // The thread is stopped before posted() reads the queue, so every message it posted is already
    // there.
    if (c.ready) {
      ASSERT_TRUE(ready());
      stop_thread();
      EXPECT_EQ(posted(), c.post == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.post});
    } else {
      // Without ready the thread ends on its own within kBoundMs and posts nothing.
      EXPECT_TRUE(worker_->wait_done(kBoundMs));
      EXPECT_FALSE(ready_->is_set());
      EXPECT_TRUE(worker_->close(kBoundMs));
      worker_.reset();
      EXPECT_EQ(posted(), std::vector<uint32_t>{});
    }
    // The case's line must appear at least once more than before.
    EXPECT_GT(log_.count(c.line), before);
  }
}

// Endpoint calls fail inside running periods. The stream must keep answering, with no warning and
// no pick.
TEST_F(RerouteThreads, LoopErrorsOfTheEndpointOnlyEndTheirPeriod) {
  struct Case {
    const Flow* flow;
    const char* fault;
    int count;
    const char* line;
    int completions;  // the completions the faulty periods still give
  };
  // A failed padding or buffer request skips the period; a failed release has read the ring and
  // signalled. Either way the stream goes on.
  const Case cases[] = {
      {&kRender, "audio_client_get_current_padding", 3, "RENDER: GetCurrentPadding unknown error", 0},
      {&kRender, "render_get_buffer", 3, "RENDER: GetBuffer unknown error", 0},
      {&kCapture, "capture_get_buffer", 3, "CAPTURE: 0x80004005", 0},
      {&kRender, "render_release_buffer", 1, "RENDER: GetBuffer unknown error", 0},
  };
  // The capture side gets a 48 kHz stereo tone source. Its blocks are 48 * 2 * 20 = 1920 bytes,
  // which is 480 frames of two 16-bit channels.
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 48000, 2}};
  setup.default_sink = "spk";
  start_server(setup);
  ASSERT_NE(add_tone_source("mic", 48000, 2, kMicToneHz), testing_support::kNoModule);
  ASSERT_TRUE(daemon_->set_default_source("mic"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    start_thread(*c.flow);
    ASSERT_TRUE(ready());
    const int before = log_.count(c.line);
    const int out_of_order_before = log_.count("AUDCLNT_E_OUT_OF_ORDER");
    // Injected only after ready, so the set-up calls are not hit and the first `count` periods
    // fail.
    platform::inject_fault(c.fault, c.count);
    gate_->set();
    SpeakerHost host(48000);
    Block b;
    const bool stream_goes_on = c.completions == 0;
    // Ten answers show the stream going on past the failed periods.
    for (int i = 0; i < (stream_goes_on ? 10 : c.completions); ++i) {
      if (c.flow == &kRender) {
        host.fill();
        ASSERT_EQ(platform::wait_one(*complete_, kBoundMs), platform::kWaitObject0) << i;
      } else {
        queue_in_request();
        ASSERT_TRUE(take_capture_block(&b)) << i;
        EXPECT_EQ(b.length, 1920u);
      }
    }
    if (!stream_goes_on) {
      host.fill();
      EXPECT_EQ(platform::wait_one(*complete_, kQuietMs), platform::kWaitTimeout);
      EXPECT_GT(log_.count("AUDCLNT_E_OUT_OF_ORDER"), out_of_order_before);
    }
    // Each injected failure logs its line exactly once. A failed release gives one GetBuffer
    // unknown-error line.
    EXPECT_EQ(log_.count(c.line) - before, c.count);
    EXPECT_FALSE(platform::take_fault(c.fault));
    stop_thread();
    // Loop errors give nothing up: no message posted and no pick-device line.
    EXPECT_EQ(posted(), std::vector<uint32_t>{});
    EXPECT_EQ(log_.count("pick device"), 0);
    // A fresh device per case, so a capture block left unread cannot shift the next case's read
    // index.
    fresh_soft_device();
  }
}

}  // namespace
