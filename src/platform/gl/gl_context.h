// One player's OpenGL context on the shared device display: its GPU device and queue in one.
// Created on any thread (the main thread, when a view is made) and made current only on the
// player thread that draws with it; every GL call of its users runs on that thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "platform/gl/gl_api.h"

namespace kelvoro::gl {

class GlContext {
public:
    // A desktop OpenGL 3.3 core (or later) context; `label` names it in diagnostics.
    static common::Expected<std::shared_ptr<GlContext>, std::string> create(std::string label);
    ~GlContext();
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    // Makes the context current on the calling thread (nothing to do when it already is).
    common::Status<std::string> make_current();

    // Lets go of the context on the calling thread when it is current there, so that another
    // thread can make it current.
    void release_current();

    // Whether the context is current on the calling thread.
    bool is_current() const;

    const std::string& label() const { return label_; }

    // Names a GL object in debug output where the driver has debug labels; else nothing.
    // The context must be current.
    void label_object(GLenum identifier, GLuint name, std::string_view text) const;

    // Opens and closes a named group of commands in debug output (same condition).
    void push_group(std::string_view text) const;
    void pop_group() const;

private:
    GlContext(EGLDisplay display, EGLContext context, std::string label)
        : display_(display), context_(context), label_(std::move(label)) {}

    EGLDisplay display_;
    EGLContext context_;
    std::string label_;
    bool checked_debug_ = false;
    bool has_debug_ = false;
};

// A named group of commands for the length of a scope; the context must be current.
class DebugGroup {
public:
    DebugGroup(const GlContext& context, std::string_view text) : context_(context) { context_.push_group(text); }
    ~DebugGroup() { context_.pop_group(); }
    DebugGroup(const DebugGroup&) = delete;
    DebugGroup& operator=(const DebugGroup&) = delete;

private:
    const GlContext& context_;
};

}  // namespace kelvoro::gl
