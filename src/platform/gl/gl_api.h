// The OpenGL and EGL declarations the GPU layer uses: core GL entry points are called
// directly (the vendor-neutral GL library exports them), EGL through its own library.
// Include this instead of the system headers. Any thread.
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
