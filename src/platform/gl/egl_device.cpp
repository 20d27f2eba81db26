/*
 * Enumerates the EGL devices, orders them by preference and keeps the first display that
 * initialises in a function-local static. Later callers on whatever thread get that same display,
 * or the same error. settle_renderer_threads places that first call between two writes of the
 * environment, so it takes effect only when no display was made before it.
 */
#include "platform/gl/egl_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kelvoro::gl {

// A hit counts only when a space or an end of the list bounds it on both sides: "EGL_KHR_image" is
// not found in "EGL_KHR_image_base", and the search resumes after the hit. The search advances by
// the name's length, so `name` must not be empty. A null list, which eglQueryString returns on
// failure, names nothing.
bool extension_listed(const char* list, const char* name) {
    if (list == nullptr) return false;
    const std::size_t len = std::strlen(name);
    for (const char* p = std::strstr(list, name); p != nullptr; p = std::strstr(p + len, name)) {
        const bool starts = p == list || p[-1] == ' ';
        const bool ends = p[len] == '\0' || p[len] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

namespace {

struct DeviceApi {
    PFNEGLQUERYDEVICESEXTPROC query_devices = nullptr;
    PFNEGLQUERYDEVICESTRINGEXTPROC query_device_string = nullptr;
    PFNEGLGETPLATFORMDISPLAYEXTPROC platform_display = nullptr;
};

common::Expected<DeviceApi, std::string> load_device_api() {
    // Client extensions are queried without a display, because this one decides whether a device
    // display can be asked for at all.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!extension_listed(client, "EGL_EXT_platform_device"))
        return common::unexpected(std::string("EGL has no device platform (EGL_EXT_platform_device)"));
    DeviceApi api;
    api.query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    api.query_device_string =
        reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    api.platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    // Checked in addition to the extension list: eglGetProcAddress may return a non-null pointer
    // for a function that is not supported, so the pointers alone prove little.
    if (!api.query_devices || !api.query_device_string || !api.platform_display)
        return common::unexpected(std::string("EGL device functions are missing"));
    return api;
}

// Hardware devices first (the high-performance choice), the software renderer last.
std::vector<EGLDeviceEXT> devices_by_preference(const DeviceApi& api) {
    // The first call only counts, the second fills the array and writes the count again. If 3 were
    // announced and 2 delivered, the resize drops the empty third entry.
    EGLint count = 0;
    if (!api.query_devices(0, nullptr, &count) || count <= 0) return {};
    std::vector<EGLDeviceEXT> all(static_cast<std::size_t>(count));
    if (!api.query_devices(count, all.data(), &count)) return {};
    all.resize(static_cast<std::size_t>(count));
    std::vector<EGLDeviceEXT> hardware;
    std::vector<EGLDeviceEXT> software;
    for (EGLDeviceEXT device : all) {
        const char* ext = api.query_device_string(device, EGL_EXTENSIONS);
        (extension_listed(ext, "EGL_MESA_device_software") ? software : hardware).push_back(device);
    }
    // Devices keep EGL's order within each group: software S, hardware A, hardware B becomes A, B,
    // S.
    hardware.insert(hardware.end(), software.begin(), software.end());
    return hardware;
}

common::Expected<EGLDisplay, std::string> open_device_display() {
    auto api = load_device_api();
    if (!api) return common::unexpected(api.error());
    const auto devices = devices_by_preference(*api);
    if (devices.empty()) return common::unexpected(std::string("no EGL device found"));
    // A device that gives no display or fails to initialise is passed over, so a hardware device
    // that does not start falls back to the next one and finally to the software renderer.
    for (EGLDeviceEXT device : devices) {
        EGLDisplay display = api->platform_display(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
        if (display == EGL_NO_DISPLAY) continue;
        EGLint major = 0;
        EGLint minor = 0;
        if (eglInitialize(display, &major, &minor)) return display;
    }
    return common::unexpected(std::string("no EGL device could be initialised"));
}

}  // namespace

common::Expected<EGLDisplay, std::string> device_display() {
    // The language runs this initialiser once, and threads arriving meanwhile wait for it. A
    // failure is kept as well: it is not tried again.
    static const common::Expected<EGLDisplay, std::string> display = open_device_display();
    return display;
}

void settle_renderer_threads() {
    // Even an empty value counts as set. The display is still made here, at start-up, with the
    // variable untouched.
    if (std::getenv(kRendererThreadsVariable) != nullptr) {
        (void)device_display();
        return;
    }
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 64 cores
    // become 16.
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    char count[8];
    std::snprintf(count, sizeof count, "%u", cores);
    setenv(kRendererThreadsVariable, count, 1);
    (void)device_display();
    // The driver's own workers, started by the display, are idle and read no variable.
    setenv(kRendererThreadsVariable, kPageRendererThreads, 1);
}

}  // namespace kelvoro::gl
