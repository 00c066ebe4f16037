/*
 * Gives the audio endpoint tests a fixture that starts a private sound server, points the process
 * at it and opens a device enumerator, plus helpers that go from an endpoint id to its device,
 * audio client and mix format, each built on the one before. start must run before any helper, as
 * each goes through enumerator_. record_of and blob_value turn a WaveFormat into the byte record
 * that property stores hold.
 */
#pragma once
// What the audio endpoint tests share: a test machine folder, a private sound server pointed at
// by PULSE_SERVER, and an enumerator on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/core_audio.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace audio_test {

using namespace platform::audio;

class ServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns only from start, not from the test that called it.
  void start(const testing_support::PulseSetup& setup) {
    daemon_ = std::make_unique<testing_support::PulseDaemon>(setup);
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    server_ = std::make_unique<testing_support::ScopedPulseServer>(daemon_->server());
    ASSERT_EQ(create_device_enumerator(&enumerator_), kSOk);
  }

  std::shared_ptr<Device> device(const std::string& id) {
    std::shared_ptr<Device> d;
    EXPECT_EQ(enumerator_->get_device(id, &d), kSOk) << id;
    return d;
  }

  std::shared_ptr<AudioClient> client(const std::string& id) {
    std::shared_ptr<AudioClient> c;
    std::shared_ptr<Device> d = device(id);
    if (d) {
      EXPECT_EQ(d->activate_audio_client(&c), kSOk);
    }
    return c;
  }

  WaveFormat mix(const std::string& id) {
    WaveFormat f;
    std::shared_ptr<AudioClient> c = client(id);
    if (c) {
      EXPECT_EQ(c->get_mix_format(&f), kSOk);
    }
    return f;
  }

  // Declared first, so it outlives the daemon, server and enumerator.
  testing_support::ScopedMachine machine_;
  std::unique_ptr<testing_support::PulseDaemon> daemon_;
  std::unique_ptr<testing_support::ScopedPulseServer> server_;
  std::shared_ptr<DeviceEnumerator> enumerator_;
};

inline std::vector<uint8_t> record_of(const WaveFormat& f) {
  std::vector<uint8_t> b(kWaveFormatExtensibleBytes);
  encode_wave_format(f, b.data());
  return b;
}

inline PropVariant blob_value(std::vector<uint8_t> bytes) {
  PropVariant v;
  v.vt = VarType::Blob;
  v.blob = std::move(bytes);
  return v;
}

}  // namespace audio_test
