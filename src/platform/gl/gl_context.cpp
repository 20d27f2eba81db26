/*
 * Creates OpenGL contexts that need no surface on the shared display and binds them to threads or
 * lets them go. A new context is not current: make_current binds it and, the first time, finds out
 * whether the driver has debug labels, so naming and group calls before that do nothing. The
 * methods that ask EGL for the current context first bind desktop OpenGL, because EGL answers for
 * the client API bound on the thread; make_current alone leaves it bound.
 */
#include "platform/gl/gl_context.h"

#include <cstring>

#include "platform/gl/egl_device.h"

namespace kelvoro::gl {
namespace {

// eglGetError reports the thread's latest EGL call and resets the error, so this must run directly
// after the failed call. Callers holding a DesktopApiScope build the text before its destructor
// makes another EGL call. A code of 0x3009 gives "... (EGL error 0x3009)".
std::string egl_error_text(const char* what) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(eglGetError()));
    return std::string(what) + " (EGL error " + code + ")";
}

// Binds desktop OpenGL as the thread's EGL client API for a scope and restores the one bound
// before: other users of EGL on the same thread (the web view, on the main thread) keep theirs.
class DesktopApiScope {
public:
    // The previous API is read in the initialiser, before the bind replaces it. A failed bind
    // leaves the old one in place, and bound() tells the caller.
    DesktopApiScope() : previous_(eglQueryAPI()) { bound_ = eglBindAPI(EGL_OPENGL_API) == EGL_TRUE; }
    ~DesktopApiScope() {
        if (previous_ != EGL_OPENGL_API) eglBindAPI(previous_);
    }
    DesktopApiScope(const DesktopApiScope&) = delete;
    DesktopApiScope& operator=(const DesktopApiScope&) = delete;
    bool bound() const { return bound_; }

private:
    EGLenum previous_;
    bool bound_ = false;
};

bool context_has_debug_labels() {
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (major > 4 || (major == 4 && minor >= 3)) return true;
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (name != nullptr && std::strcmp(name, "GL_KHR_debug") == 0) return true;
    }
    return false;
}

}  // namespace

common::Expected<std::shared_ptr<GlContext>, std::string> GlContext::create(std::string label) {
    auto display = device_display();
    if (!display) return common::unexpected(display.error());
    const char* ext = eglQueryString(*display, EGL_EXTENSIONS);
    // Required because make_current passes no draw or read surface.
    if (!extension_listed(ext, "EGL_KHR_surfaceless_context"))
        return common::unexpected(std::string("the EGL display cannot make a context current without a surface"));
    DesktopApiScope api;
    if (!api.bound()) return common::unexpected(egl_error_text("desktop OpenGL is not available"));

    // Without the no-config extension, a context must name a real configuration. The surface type
    // 0 replaces EGL's default demand for window support, so configurations that cannot draw to
    // windows match too.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    if (!extension_listed(ext, "EGL_KHR_no_config_context")) {
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
        EGLint found = 0;
        if (!eglChooseConfig(*display, wanted, &config, 1, &found) || found < 1)
            return common::unexpected(egl_error_text("no EGL configuration for desktop OpenGL"));
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    // Shares no objects with other contexts, so GL names from one player's context mean nothing in
    // another's. The driver may return a later compatible version than 3.3.
    EGLContext context = eglCreateContext(*display, config, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) return common::unexpected(egl_error_text("creating an OpenGL 3.3 context failed"));
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<GlContext>(new GlContext(*display, context, std::move(label)));
}

GlContext::~GlContext() {
    DesktopApiScope api;
    // Let go first when current on this thread, since EGL would otherwise put off the destruction
    // until the context is no longer current.
    if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);  // deferred by EGL while current on another thread
}

void GlContext::release_current() {
    DesktopApiScope api;
    // Another context that is current on this thread stays so.
    if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GlContext::is_current() const {
    DesktopApiScope api;
    return eglGetCurrentContext() == context_;
}

common::Status<std::string> GlContext::make_current() {
    // The player thread keeps desktop OpenGL bound: it uses no other client API.
    if (!eglBindAPI(EGL_OPENGL_API)) return common::unexpected(egl_error_text("desktop OpenGL is not available"));
    if (eglGetCurrentContext() == context_) return common::Unit{};
    // EGL refuses this while the context is current on another thread; that thread must call
    // release_current first.
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
        return common::unexpected(egl_error_text("making the OpenGL context current failed"));
    // Asked once per context and only now, because the GL queries need it current.
    if (!checked_debug_) {
        has_debug_ = context_has_debug_labels();
        checked_debug_ = true;
    }
    return common::Unit{};
}

void GlContext::label_object(GLenum identifier, GLuint name, std::string_view text) const {
    // The length is passed explicitly, so the text needs no terminating zero.
    if (has_debug_) glObjectLabel(identifier, name, static_cast<GLsizei>(text.size()), text.data());
}

void GlContext::push_group(std::string_view text) const {
    if (has_debug_)
        glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, static_cast<GLsizei>(text.size()), text.data());
}

void GlContext::pop_group() const {
    // Tests the same flag as push_group. The flag is settled in the first successful make_current,
    // so pairs opened after it stay balanced.
    if (has_debug_) glPopDebugGroup();
}

}  // namespace kelvoro::gl
