/*
 * Holds the stateless checks a release has to pass: its signed comment against the offered version
 * and platform, its bytes against the ELF layout of an x86-64 program, and its address against the
 * allowed schemes. Each check stops at the first broken rule and returns it as an error text; an
 * empty Status means it passed. Refusals from the ELF check say that the signature verifies, so it
 * belongs after signature verification.
 */
#include "updater/package_rules.hpp"

#include <elf.h>

#include <cstring>

#include <fmt/format.h>

#include "net/url.hpp"

namespace tessaro::updater {

#ifdef TESSARO_DEV_BUILD
// The header's extern declaration gives this constant external linkage; without it, a
// namespace-scope const would be private to this source file.
const bool kLoopbackHttpAllowed = true;
#else
const bool kLoopbackHttpAllowed = false;
#endif

#if !defined(__x86_64__)
#error "the updater checks packages for x86-64 only; name this machine's ELF type here"
#endif

namespace {

constexpr std::string_view kMachineName = "x86-64";

AppError not_executable(std::string_view why) {
  // NOTE: the signature did verify; the text says so because the user's text and the report's stage follow
  // the word "signature": a package refused at verification, whatever the reason.
  return AppError::other(fmt::format(
      "package refused although its signature verifies: not an ELF executable for {} ({})", kMachineName, why));
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view platform) {
  return fmt::format("tessaro {} {}", version, platform);
}

Status check_release_comment(std::string_view trusted_comment, std::string_view version, std::string_view platform) {
  auto expected = release_comment(version, platform);
  // The whole text must match, so a package signed as "tessaro 0.5.0 linux-x86_64" is refused when
  // the manifest offers it as 0.6.0.
  if (trusted_comment == expected) return {};
  return AppError::other(
      fmt::format("signature verification failed: the signature is for \"{}\", the manifest offers \"{}\"",
                  trusted_comment, expected));
}

Status check_executable(std::span<const std::uint8_t> bytes) {
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return not_executable("shorter than an ELF header");
  // Copied out because the byte buffer need not be aligned for the header type.
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return not_executable("no ELF magic");
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return not_executable("not 64-bit");
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) return not_executable("not little-endian");
  if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT)
    return not_executable("unknown ELF version");
  // Position-independent executables have type ET_DYN; accepting ET_EXEC alone would refuse them.
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return not_executable("not an executable file type");
  if (header.e_machine != EM_X86_64) return not_executable(fmt::format("machine type {}", header.e_machine));
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr)) return not_executable("no program headers");
  // For example, 13 headers of 56 bytes at offset 64 end at 792. A huge e_phoff could wrap this
  // sum, so the offset is also compared on its own below.
  const std::uint64_t table_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phoff > bytes.size() || table_end > bytes.size()) return not_executable("program headers past the end");
  bool loads = false;
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
    if (segment.p_type != PT_LOAD) continue;
    loads = true;
    // Subtracting after the offset check cannot wrap, whereas adding offset and size could. In a
    // 1000-byte file, a segment at 900 may hold at most 100 bytes.
    if (segment.p_offset > bytes.size() || segment.p_filesz > bytes.size() - segment.p_offset)
      return not_executable("a loadable segment lies past the end: truncated");
  }
  if (!loads) return not_executable("nothing to load");
  return {};
}

Status check_package_url(std::string_view url, bool allow_loopback_http) {
  auto parsed = net::parse_url(url);
  if (!parsed.ok() || parsed->host.empty())
    return AppError::other(fmt::format("update manifest is invalid: the package address is not a URL: {}", url));
  if (parsed->scheme == "https") return {};
  // Plain http needs both the caller's permission and a loopback host.
  if (parsed->scheme == "http" && allow_loopback_http && net::is_loopback_host(parsed->host)) return {};
  return AppError::other(fmt::format("update manifest is invalid: the package address must use https: {}", url));
}

}  // namespace tessaro::updater
