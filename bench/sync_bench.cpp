// Plays a clip's sound through the real audio output against a session clock, pumping the way
// the session loop does (whenever less than 0.5 s is buffered), and prints the audio clock's
// rate against the wall clock and the underrun counts. With STRANDEL_SYNC_PROBE set the player
// writes its once-a-second drift lines to standard error. Started by bench/run-sync.
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "session_clock.h"
#include "synced_audio_player.h"

namespace {

struct Mark {
    std::chrono::steady_clock::time_point wall;
    std::uint64_t frames = 0;
    std::uint64_t underruns = 0;
};

Mark mark_now(strandel::SyncedAudioPlayer& player) {
    return {std::chrono::steady_clock::now(), player.output().clock()->frames(), player.output().underruns()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sync_bench CLIP\n");
        return 2;
    }
    auto decoder = strandel::AudioDecoder::open(argv[1]);
    if (!decoder || !*decoder) {
        std::fprintf(stderr, "sync_bench: %s\n", decoder ? "no audio stream" : decoder.error().display().c_str());
        return 1;
    }
    auto counters = std::make_shared<strandel::ResourceCounters>();
    auto opened = strandel::SyncedAudioPlayer::new_with_stats(std::move(**decoder), counters);
    if (!opened) {
        std::fprintf(stderr, "sync_bench: %s\n", opened.error().display().c_str());
        return 1;
    }
    strandel::SyncedAudioPlayer& player = **opened;
    strandel::TimelineClock clock(player.output().started(), strandel::steady_time());
    clock.start();
    (void)player.play();

    const Mark begin = mark_now(player);
    std::optional<Mark> after_first_second;
    bool ended = false;
    for (;;) {
        const double video = clock.elapsed_seconds();
        while (!ended && player.buffered_seconds() < 0.5) {
            auto pumped = player.pump(video);
            if (!pumped) {
                std::fprintf(stderr, "sync_bench: %s\n", pumped.error().display().c_str());
                return 1;
            }
            ended = !*pumped;
        }
        if (!after_first_second && video >= 1.0) after_first_second = mark_now(player);
        // Stop measuring before the ring runs dry: the end of the sound is not an underrun.
        if (ended && player.buffered_seconds() < 0.1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Mark end = mark_now(player);
    const Mark from = after_first_second.value_or(begin);
    const double rate = player.output().sample_rate();
    const double played = static_cast<double>(end.frames - from.frames) / rate;
    const double wall = std::chrono::duration<double>(end.wall - from.wall).count();
    std::printf("device=%uHz/%uch played=%.3f wall=%.3f audio_rate=%.4f underruns_total=%llu underruns_after_1s=%llu\n",
                player.output().sample_rate(), static_cast<unsigned>(player.output().channels()), played, wall,
                played / wall, static_cast<unsigned long long>(end.underruns),
                static_cast<unsigned long long>(end.underruns - from.underruns));
    return 0;
}
