// Test helper: puts a running preview job (a real child process and its written proxy file)
// into a tab's registry, as a preview transcode would.
#pragma once

#include <fstream>

#include <gtest/gtest.h>

#include "video/preview_registry.h"

namespace tab_test {

inline void attach_running_job(kelvoro::PreviewJobHandle& handle, const std::filesystem::path& file) {
    kelvoro::ChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    auto child = kelvoro::ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error();
    std::ofstream(file) << "partial";
    handle.with_state([&](kelvoro::PreviewJobState& s) {
        s.jobs.push_back(kelvoro::PreviewJob{file, std::move(*child), ++s.next_id, false});
    });
}

}  // namespace tab_test
