// The software renderer's thread counts: the device display is made with one thread per core
// while the environment then holds the page's count, and making the display on a later thread
// leaves the environment alone. Each case needs the first display of its process, as ctest runs
// them (one process per case); run in one process, the later cases skip.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/gl/egl_device.h"
#include "platform/gl/gl_context.h"

namespace {

std::atomic<int> environment_changes{0};

template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every change to the environment in this process is counted, then made as usual.
extern "C" int setenv(const char* name, const char* value, int overwrite) {
    static const auto real = next_symbol<int (*)(const char*, const char*, int)>("setenv");
    ++environment_changes;
    return real(name, value, overwrite);
}

extern "C" int unsetenv(const char* name) {
    static const auto real = next_symbol<int (*)(const char*)>("unsetenv");
    ++environment_changes;
    return real(name);
}

extern "C" int putenv(char* text) {
    static const auto real = next_symbol<int (*)(char*)>("putenv");
    ++environment_changes;
    return real(text);
}

namespace kelvoro::gl {
namespace {

// True for the first case of the process to ask: only it makes the process's display.
bool makes_the_first_display() {
    static bool asked = false;
    return !std::exchange(asked, true);
}

#define REQUIRE_FIRST_DISPLAY() \
    if (!makes_the_first_display()) GTEST_SKIP() << "needs the first display of its process (ctest runs each case alone)"

// The software renderer's drawing threads of this process.
int renderer_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("llvmpipe-", 0) == 0) ++count;
    }
    return count;
}

TEST(RendererThreads, DisplayMadeOnAPlayerThreadLeavesTheEnvironmentAlone) {
    REQUIRE_FIRST_DISPLAY();
    ASSERT_EQ(::setenv(kRendererThreadsVariable, kPageRendererThreads, 1), 0);
    environment_changes = 0;
    bool made = false;
    std::thread player([&made] { made = static_cast<bool>(device_display()); });
    player.join();
    ASSERT_TRUE(made);
    EXPECT_EQ(environment_changes.load(), 0);
    EXPECT_STREQ(std::getenv(kRendererThreadsVariable), kPageRendererThreads);
}

TEST(RendererThreads, SettlingMakesTheDeviceDisplayWithOneThreadPerCoreAndLeavesThePageCount) {
    REQUIRE_FIRST_DISPLAY();
    ASSERT_EQ(::unsetenv(kRendererThreadsVariable), 0);
    settle_renderer_threads();
    EXPECT_STREQ(std::getenv(kRendererThreadsVariable), kPageRendererThreads);

    auto context = GlContext::create("threads");
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE(context.value()->make_current());
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    ASSERT_NE(renderer, nullptr);
    if (std::strstr(renderer, "llvmpipe") == nullptr) GTEST_SKIP() << "the device is " << renderer;
    const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    EXPECT_EQ(renderer_threads(), cores);
    context.value()->release_current();
}

TEST(RendererThreads, SettlingKeepsACountTheUserChose) {
    REQUIRE_FIRST_DISPLAY();
    ASSERT_EQ(::setenv(kRendererThreadsVariable, "3", 1), 0);
    settle_renderer_threads();
    EXPECT_STREQ(std::getenv(kRendererThreadsVariable), "3");
    auto context = GlContext::create("threads");
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE(context.value()->make_current());
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    ASSERT_NE(renderer, nullptr);
    if (std::strstr(renderer, "llvmpipe") == nullptr) GTEST_SKIP() << "the device is " << renderer;
    EXPECT_EQ(renderer_threads(), 3);
    context.value()->release_current();
}

}  // namespace
}  // namespace kelvoro::gl
