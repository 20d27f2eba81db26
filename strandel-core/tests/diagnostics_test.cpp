// Engine diagnostics: the environment switch, the loop report and the counters.
#include "diagnostics.h"
#include "resource_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace strandel {
namespace {

// Each row gives the raw value and the expected answer. Surrounding white space and letter case
// don't count: unset, blank, 0, no, off and false mean off, and the other values here mean on. The
// match is on the whole trimmed text, so " 0 1 " (leaving "0 1") and "offf" are both on.
TEST(EnvFlag, Table) {
    struct Case {
        std::optional<std::string_view> value;
        bool enabled;
    };
    const Case cases[] = {
        {std::nullopt, false}, {"", false},   {"   ", false},   {"0", false},   {"No", false},
        {"OFF", false},        {"false", false}, {" Off ", false}, {"\tno\n", false}, {"1", true},
        {"yes", true},         {"on", true},   {"true", true},   {"ON", true},   {"2", true},
        {"enabled", true},     {" 0 1 ", true}, {"offf", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(env_flag_enabled_for(c.value), c.enabled) << (c.value ? std::string(*c.value) : "<unset>");
}

// The answer is kept for the life of the process, so the variable has to be set before anything
// asks for the first time. A call made earlier with the variable unset would fix the answer at
// false.
TEST(StartupTrace, DecidedOnceAndCached) {
    ::setenv("STRANDEL_TRACE_STARTUP", "1", 1);
    const bool first = startup_trace_enabled();
    EXPECT_TRUE(first);
    ::setenv("STRANDEL_TRACE_STARTUP", "0", 1);
    EXPECT_EQ(startup_trace_enabled(), first);

    testing::internal::CaptureStderr();
    // This still writes although the variable now says 0, because the kept answer decides. The
    // label in the expected line is the calling thread's, so both must come from the same thread.
    trace_startup("decoder built");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "strandel: [startup " + current_thread_label() + "] decoder built\n");
    ::unsetenv("STRANDEL_TRACE_STARTUP");
}

TEST(LoopReport, SummaryListsTheNineCountersInOrder) {
    LoopReport report;
    report.iterations = 3;
    EXPECT_EQ(report.summary(),
              "iterations=3 decoded=0 presented=0 status_delivered=0 status_dropped=0 direct_reclaims=0 "
              "shortage_drops=0 release_pending=0 release_fence_completed=0");
    // Four different values, so two counters swapped in the text would show. The counters left at
    // zero are still listed.
    report.decoded = 12;
    report.presented = 11;
    report.status_delivered = 4;
    report.status_dropped = 5;
    EXPECT_EQ(report.summary(),
              "iterations=3 decoded=12 presented=11 status_delivered=4 status_dropped=5 direct_reclaims=0 "
              "shortage_drops=0 release_pending=0 release_fence_completed=0");
}

TEST(LoopReport, PublishStoresCountersAndMarksPublished) {
    LoopReport report;
    report.decoded = 7;
    report.presented = 6;
    // The 9 survives on neither side: after publishing, both the observation and the report hold
    // 0. The report's own shortage_drops is therefore not what gets stored, unlike decoded and
    // presented.
    report.shortage_drops = 9;
    SharedLoopObservation observation;
    EXPECT_FALSE(observation.published.load());
    report.publish_to(observation);
    EXPECT_TRUE(observation.published.load());
    EXPECT_EQ(observation.decoded.load(), 7u);
    EXPECT_EQ(observation.presented.load(), 6u);
    EXPECT_EQ(observation.shortage_drops.load(), 0u);
    EXPECT_EQ(report.shortage_drops, 0u);
}

TEST(LoopReport, EndTraceCarriesReasonAndSummary) {
    ::setenv("STRANDEL_TRACE_STARTUP", "on", 1);
    // With the switch off nothing would be written and the comparison below would mislead, so the
    // test stops here. Setting the variable only matters when this is the first test in the
    // process to ask; otherwise the kept answer holds.
    ASSERT_TRUE(startup_trace_enabled());
    LoopReport report;
    report.iterations = 2;
    report.end_reason = LoopEndReason::Stop;
    testing::internal::CaptureStderr();
    report.trace_loop_end();
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "strandel: [startup " + current_thread_label() + "] the session loop ended: a Stop command arrived -- " +
                        report.summary() + "\n");
    // Only a fragment of each text is looked for, so the rest of the wording may change.
    EXPECT_NE(end_reason_text(LoopEndReason::Disconnected).find("disconnected"), std::string_view::npos);
    EXPECT_NE(end_reason_text(LoopEndReason::None).find("no reason was recorded"), std::string_view::npos);
}

TEST(ResourceCounters, GaugesNeverWrapBelowZero) {
    ResourceCounters process;
    ResourceCounters session;
    // The process total moves by the session's change: 0 to 3 adds 3.
    set_decoded_pending(session, 3, process);
    EXPECT_EQ(process.decoded_pending.load(), 3u);
    process.decoded_pending.store(1);  // another session's total got ahead of this one
    // Going from 3 to 0 takes 3 from a total of 1. The total stops at 0, where plain unsigned
    // subtraction would wrap to a huge number.
    set_decoded_pending(session, 0, process);
    EXPECT_EQ(session.decoded_pending.load(), 0u);
    EXPECT_EQ(process.decoded_pending.load(), 0u);

    // The two numbers are the amounts before and after: 0 to 100 adds 100, then 500 to 0 takes 500
    // from that 100 and stops at 0 in both sets.
    carry_audio_buffered(session, 0, 100, process);
    carry_audio_buffered(session, 500, 0, process);
    EXPECT_EQ(session.audio_buffered_samples.load(), 0u);
    EXPECT_EQ(process.audio_buffered_samples.load(), 0u);

    std::atomic<std::uint32_t> live{0};
    decrement_gauge(live);
    EXPECT_EQ(live.load(), 0u);
}

TEST(ResourceCounters, DecodedFramesAndUnderrunsCountInBothSets) {
    ResourceCounters process;
    ResourceCounters session;
    note_decoded_frame(&session, process);
    // Without a session only the process total counts the frame, hence 1 against 2 below.
    note_decoded_frame(nullptr, process);
    EXPECT_EQ(session.decoded_frames.load(), 1u);
    EXPECT_EQ(process.decoded_frames.load(), 2u);
    note_underrun_samples(session, 256, process);
    EXPECT_EQ(session.audio_underrun_samples.load(), 256u);
    EXPECT_EQ(process.audio_underrun_samples.load(), 256u);
}

}  // namespace
}  // namespace strandel
