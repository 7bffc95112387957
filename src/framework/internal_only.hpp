// Included first by every internal header of the framework layer. Only the layer's own sources (and the
// tests that reach into it, through the `tessaro_framework_internals` target) are built with
// TESSARO_FRAMEWORK_INTERNAL: anything else that includes an internal header fails to build.
#pragma once

#ifndef TESSARO_FRAMEWORK_INTERNAL
#error "an internal header of the framework layer: include its public headers (see src/framework/README.md)"
#endif
