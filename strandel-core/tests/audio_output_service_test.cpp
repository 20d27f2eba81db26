// The audio output on a real device: the PulseAudio null sink started by
// scripts/services/pulse-null-sink (PULSE_SERVER must point at it).
#include "audio_output.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "diagnostics.h"
#include "support/fixtures.h"

namespace strandel {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path service_script =
    std::filesystem::path(__FILE__).parent_path() / "../../scripts/services/pulse-null-sink";

std::unique_ptr<AudioOutput> open_default(std::uint32_t rate, std::uint16_t channels) {
    auto opened = AudioOutput::open_with_stats(rate, channels, nullptr);
    EXPECT_TRUE(opened.has_value()) << opened.error().text;
    return opened ? std::move(*opened) : nullptr;
}

template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class NullSink : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_value("PULSE_SERVER").has_value())
            << "start the sound service first: eval \"$(scripts/services/pulse-null-sink start)\"";
    }
};

TEST_F(NullSink, UsesTheServersDefaultConfigurationAndKeepsRealTimePace) {
    auto output = open_default(44100, 1);  // SDL lists no ranges, so the server's default is used
    ASSERT_TRUE(output);
    ASSERT_EQ(output->sample_rate(), 48000u);
    ASSERT_EQ(output->channels(), 2);

    output->push_samples(std::vector<float>(48000 * 2 * 12, 0.0f));
    ASSERT_TRUE(wait_for([&] { return output->started()->load(); }, 5000ms));
    // A freshly started server takes a first buffer and may then stall for a second or so before
    // it settles; the pace is measured once a quarter second has played in a quarter second.
    ASSERT_TRUE(wait_for(
        [&] {
            const std::uint64_t before = output->clock()->frames();
            std::this_thread::sleep_for(250ms);
            return output->clock()->frames() - before >= 48000 / 4 * 9 / 10;
        },
        5000ms));
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t f0 = output->clock()->frames();
    std::this_thread::sleep_for(3s);
    const auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t f1 = output->clock()->frames();

    const double played = static_cast<double>(f1 - f0) / 48000.0;
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    EXPECT_NEAR(played / wall, 1.0, 0.05) << played << " s played in " << wall << " s";
    EXPECT_GT(output->ring_length(), 0u);
}

TEST_F(NullSink, SdlAudioStaysUpBetweenSessions) {
    // Each session's output comes and goes; the sound server connection under it stays, so a new
    // tab does not reconnect to the server (nor leave some of SDL's state behind).
    for (int session = 0; session < 3; ++session) {
        auto output = open_default(48000, 2);
        ASSERT_TRUE(output) << session;
        output->push_samples(std::vector<float>(4800 * 2, 0.0f));
        ASSERT_TRUE(wait_for([&] { return output->started()->load(); }, 5000ms)) << session;
        output.reset();
        EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << session;
    }
}

// A server of its own, so unloading its only sink disturbs no other test.
class PrivateServer {
public:
    PrivateServer() {
        const std::string start = "KELVORO_PULSE_DIR=" + (dir_ / "pulse").string() + " " + service_script.string() +
                                  " start > " + (dir_ / "env").string();
        started_ = std::system(start.c_str()) == 0;
        previous_ = env_value("PULSE_SERVER");
        ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "run" / "native").string()).c_str(), 1);
    }
    ~PrivateServer() {
        if (previous_) ::setenv("PULSE_SERVER", previous_->c_str(), 1);
        else ::unsetenv("PULSE_SERVER");
        const std::string stop = "KELVORO_PULSE_DIR=" + (dir_ / "pulse").string() + " " + service_script.string() + " stop";
        (void)std::system(stop.c_str());
    }
    bool started() const { return started_; }
    bool unload_sink() const {
        const std::string command = "PULSE_SERVER=unix:" + (dir_ / "pulse" / "run" / "native").string() +
                                    " pactl unload-module module-null-sink";
        return std::system(command.c_str()) == 0;
    }

private:
    test_support::TempDir dir_;
    bool started_ = false;
    std::optional<std::string> previous_;
};

TEST(DeviceLoss, GivesOneErrorLineAndNoCrash) {
    PrivateServer server;
    ASSERT_TRUE(server.started());
    auto output = open_default(48000, 2);
    ASSERT_TRUE(output);
    output->push_samples(std::vector<float>(48000 * 2 * 10, 0.1f));
    ASSERT_TRUE(wait_for([&] { return output->started()->load(); }, 5000ms));

    testing::internal::CaptureStderr();
    ASSERT_TRUE(server.unload_sink());
    const bool lost = wait_for([&] { return !output->play().has_value(); }, 5000ms);
    // The stream counts as paused from then on: the ring stops draining.
    const std::size_t left = output->ring_length();
    std::this_thread::sleep_for(200ms);
    const std::size_t later = output->ring_length();
    output->push_samples(std::vector<float>(100, 0.1f));
    EXPECT_TRUE(output->pause().has_value());
    output.reset();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(lost);
    EXPECT_EQ(later, left);
    EXPECT_EQ(errors, "strandel audio output stream error: the audio device was removed\n");
}

}  // namespace
}  // namespace strandel
