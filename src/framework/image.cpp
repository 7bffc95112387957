/*
 * Converts between PNG bytes and tightly packed RGBA pixels through gdk-pixbuf, and reorders such
 * pixels to ARGB. Library objects sit in smart pointers that drop one reference, so early error
 * returns release them, and library errors become text in the returned Error. decode_png yields
 * rows without padding, which is the layout encode_png demands and argb32_network_order walks four
 * bytes at a time.
 */
#include "framework/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tessaro::framework {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Consumes `error`: the message is copied before the GError is freed, so the caller must not touch
// it afterwards. A null error or message gives the fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

}  // namespace

FwResult<Image> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) return Error(fmt::format("no PNG decoder: {}", take_error(error, "unknown")));
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error)) {
    // A loader has to be closed before its last reference goes, also after a failed write. Passing
    // no error pointer here keeps the write's own error for the message below.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return Error(fmt::format("invalid PNG image: {}", take_error(error, "unreadable data")));
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error))
    return Error(fmt::format("invalid PNG image: {}", take_error(error, "truncated data")));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf) return Error("invalid PNG image: no picture");

  // Normalise to RGBA whatever the file's colour type.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                              : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
    return Error("unsupported PNG image layout");

  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  // The pixbuf's stride may include padding, so rows are copied one by one: a width of 3 takes 12
  // bytes from each row, whatever the stride.
  const std::size_t row = std::size_t(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * row, pixels + std::size_t(y) * stride, row);
  return image;
}

FwResult<std::vector<std::uint8_t>> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return Error(fmt::format("invalid image: {}x{} with {} bytes", image.width, image.height, image.rgba.size()));
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(image.width), static_cast<int>(image.height),
                                                         static_cast<int>(image.width * 4)));
  // g_bytes_new copied the pixels and the pixbuf holds its own reference to that copy, so this
  // drops only ours.
  g_bytes_unref(bytes);
  if (!pixbuf) return Error("cannot create the picture");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr))
    return Error(fmt::format("cannot encode PNG: {}", take_error(error, "unknown")));
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer),
                                reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

std::vector<std::uint8_t> argb32_network_order(const Image& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  // The pixel 10 20 30 FF becomes FF 10 20 30. Trailing bytes that do not fill a pixel stay zero
  // in the output.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace tessaro::framework
