/*
 * Binds the command names of the video tools to their handlers and carries probe requests to a
 * blocking worker, answering with the probe's JSON.
 */
#include "video/commands.h"

#include "video/encoders.h"
#include "video/job_slot.h"
#include "video/convert.h"
#include "video/export_sequence.h"
#include "video/probe.h"

namespace kelvoro {

namespace {

asio::awaitable<Answer> probe_video_command(Args args, AppHandle& app) {
    auto path = args.arg<std::string>("path");
    if (!path) co_return reject_text(path.error());
    auto job = [p = std::filesystem::path(*path)] { return probe_video(p); };
    auto done = co_await app.runtime().blocking(std::move(job));
    // Two results are nested: the outer one says whether the task itself ran, the inner one holds
    // the probe's own error.
    if (!done) co_return reject(AppError::internal("probe_video task failed: " + done.error()));
    if (!*done) co_return reject(done->error());
    co_return (*done)->to_json();
}

}  // namespace

void register_video_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("probe_video", probe_video_command);
    // Sync, as it only does arithmetic on its two arguments.
    dispatcher.add_sync("recommended_hap_chunks", recommended_hap_chunks_command);
    dispatcher.add_async("convert_video", convert_video_command);
    dispatcher.add_async("export_image_sequence", export_image_sequence_command);
    dispatcher.add_async("check_encoders", check_encoders_command);
    dispatcher.add_async("cancel_conversion", cancel_conversion_command);
}

}  // namespace kelvoro
