#include "asset_gen.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <sstream>
#include <thread>

#include "context/perfect_hash.hpp"
#include "html_scripts.hpp"

namespace tessaro::gen {
namespace {

namespace phf = context::phf;

struct File {
  std::string key;
  fs::path path;
  std::string bytes;
  std::string compressed;
};

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }
bool is_html(std::string_view key) { return key.ends_with(".html") || key.ends_with(".htm"); }
bool is_text(std::string_view key) {
  for (std::string_view ext : {".html", ".htm", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map", ".xml"})
    if (key.ends_with(ext)) return true;
  return false;
}

void read_folder(const fs::path& folder, std::vector<File>& files) {
  if (!fs::is_directory(folder)) throw GenError("the web application folder " + folder.string() + " does not exist");
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    if (!it->is_regular_file())
      throw GenError(it->path().string() + " is neither a file nor a folder; the asset table holds files only");
    std::string key = "/" + fs::relative(it->path(), folder).generic_string();
    files.push_back(File{std::move(key), it->path(), read_file(it->path()), {}});
  }
}

// The built web application, plus the files the build itself writes (`extra`, e.g. the release record).
std::vector<File> read_dist(const fs::path& dist, const std::optional<fs::path>& extra) {
  std::vector<File> files;
  read_folder(dist, files);
  if (extra) read_folder(*extra, files);
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  for (size_t i = 1; i < files.size(); ++i)
    if (files[i].key == files[i - 1].key)
      throw GenError("two files give the asset " + files[i].key + ": " + files[i - 1].path.string() + " and " +
                     files[i].path.string());
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; }))
    throw GenError(dist.string() + " holds no index.html: build the front end first (npm run build in frontend/)");
  return files;
}

void compress_all(std::vector<File>& files, int quality) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (size_t i; (i = next++) < files.size();) {
      File& f = files[i];
      size_t size = BrotliEncoderMaxCompressedSize(f.bytes.size());
      if (size == 0) size = f.bytes.size() + 1024;
      f.compressed.resize(size);
      if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW,
                                 is_text(f.key) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, f.bytes.size(),
                                 reinterpret_cast<const std::uint8_t*>(f.bytes.data()), &size,
                                 reinterpret_cast<std::uint8_t*>(f.compressed.data())))
        failed = true;
      f.compressed.resize(size);
    }
  };
  // Large scripts at quality 11 take seconds each: spread them over the cores.
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (failed) throw GenError("brotli compression failed");
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<phf::Displacement> displacements;
  std::vector<size_t> slot_to_file;
};

// Hash and displace: fill the largest buckets first, each with the first displacement pair that puts all
// its keys in free slots; a seed for which some bucket finds none is dropped for the next one.
PerfectHash build_perfect_hash(const std::vector<File>& files) {
  const auto n = static_cast<std::uint32_t>(files.size());
  const std::uint32_t buckets = phf::bucket_count(n);
  for (std::uint64_t seed = 0; seed < 10000; ++seed) {
    std::vector<phf::KeyHash> hashes;
    std::vector<std::vector<size_t>> members(buckets);
    for (size_t i = 0; i < files.size(); ++i) {
      hashes.push_back(phf::hash_key(files[i].key, seed));
      members[hashes.back().bucket_hash % buckets].push_back(i);
    }
    std::vector<std::uint32_t> order(buckets);
    for (std::uint32_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return members[a].size() > members[b].size(); });
    PerfectHash result{seed, std::vector<phf::Displacement>(buckets), std::vector<size_t>(n, SIZE_MAX)};
    bool placed_all = true;
    for (auto bucket : order) {
      if (members[bucket].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1)
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::uint32_t> slots;
          for (size_t i : members[bucket]) {
            auto slot = phf::slot_of(hashes[i], {d1, d2}, n);
            if (result.slot_to_file[slot] != SIZE_MAX || std::find(slots.begin(), slots.end(), slot) != slots.end())
              break;
            slots.push_back(slot);
          }
          if (slots.size() != members[bucket].size()) continue;
          for (size_t k = 0; k < slots.size(); ++k) result.slot_to_file[slots[k]] = members[bucket][k];
          result.displacements[bucket] = {d1, d2};
          placed = true;
        }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return result;
  }
  throw GenError("no perfect hash found for the asset keys");
}

std::string string_views(const std::string& name, const std::vector<std::string>& values) {
  if (values.empty()) return "constexpr std::span<const std::string_view> " + name + ";\n";
  std::string out = "constexpr std::string_view " + name + "[] = {\n";
  for (const auto& v : values) out += "    " + cpp_string(v) + ",\n";
  return out + "};\n";
}

void check_identifier(const std::string& name) {
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
            std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  if (!ok) throw GenError("\"" + name + "\" is not a C++ identifier");
}

}  // namespace

void generate_assets(const AssetJob& job) {
  check_identifier(job.name);
  if (job.quality < 0 || job.quality > 11) throw GenError("brotli quality must be 0 to 11");
  const std::string blob_path = fs::absolute(job.out_blob).string();
  if (blob_path.find_first_of("\"\\\n") != std::string::npos)
    throw GenError("the blob path may not hold quotes, backslashes or line breaks: " + blob_path);

  auto files = read_dist(job.dist, job.extra);
  compress_all(files, job.quality);
  auto phf = build_perfect_hash(files);

  std::string blob;
  std::vector<std::uint64_t> offsets;
  for (const auto& f : files) {
    offsets.push_back(blob.size());
    blob += f.compressed;
  }
  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& f : files) {
    if (is_script(f.key)) global_hashes.push_back("'sha256-" + sha256_base64(f.bytes) + "'");
    if (is_html(f.key)) {
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(f.bytes)) hashes.push_back("'sha256-" + sha256_base64(script) + "'");
      pages.emplace_back(f.key, std::move(hashes));
    }
  }

  const std::string symbol = "tessaro_" + job.name + "_blob";
  std::ostringstream c;
  c << "// Generated by tessaro-context-gen from " << files.size() << " files. Do not edit.\n"
    << "// Blob: " << blob.size() << " bytes, SHA-256 " << sha256_base64(blob) << "\n"
    << "#include \"context/embedded_assets.hpp\"\n\n"
    << "// The compressed streams stay out of the C++ source: the assembler copies the blob file in.\n"
    << "__asm__(\".pushsection .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
    << "        \".balign 16\\n\"\n"
    << "        \".globl " << symbol << "\\n\"\n"
    << "        \".hidden " << symbol << "\\n\"\n"
    << "        \".type " << symbol << ", @object\\n\"\n"
    << "        \"" << symbol << ":\\n\"\n"
    << "        \".incbin \\\"" << blob_path << "\\\"\\n\"\n"
    << "        \".byte 0\\n\"\n"
    << "        \".size " << symbol << ", .-" << symbol << "\\n\"\n"
    << "        \".popsection\\n\");\n"
    << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << symbol << "[];\n\n"
    << "namespace tessaro::context {\nnamespace {\n\n";
  c << "constexpr phf::Displacement kDisplacements[] = {";
  for (size_t i = 0; i < phf.displacements.size(); ++i)
    c << (i % 8 == 0 ? "\n    " : " ") << "{" << phf.displacements[i].d1 << ", " << phf.displacements[i].d2 << "},";
  c << "\n};\n\nconstexpr EmbeddedAsset kSlots[] = {\n";
  for (size_t file : phf.slot_to_file)
    c << "    {" << cpp_string(files[file].key) << ", " << offsets[file] << ", " << files[file].compressed.size()
      << ", " << files[file].bytes.size() << "},\n";
  c << "};\n\n" << string_views("kGlobalScriptHashes", global_hashes);
  for (size_t i = 0; i < pages.size(); ++i) c << string_views("kPage" + std::to_string(i), pages[i].second);
  c << "constexpr EmbeddedPageHashes kPages[] = {\n";
  for (size_t i = 0; i < pages.size(); ++i) c << "    {" << cpp_string(pages[i].first) << ", kPage" << i << "},\n";
  c << "};\n\n}  // namespace\n\n"
    << "const EmbeddedAssets& " << job.name << "() {\n"
    << "  static const EmbeddedAssets data{.seed = " << phf.seed << "ULL,\n"
    << "                                   .displacements = kDisplacements,\n"
    << "                                   .slots = kSlots,\n"
    << "                                   .blob = " << symbol << ",\n"
    << "                                   .blob_size = " << blob.size() << ",\n"
    << "                                   .global_script_hashes = kGlobalScriptHashes,\n"
    << "                                   .page_script_hashes = kPages};\n"
    << "  return data;\n}\n\n}  // namespace tessaro::context\n";

  write_file(job.out_blob, blob);
  write_file(job.out_cpp, c.str());
  if (job.depfile) {
    // The folders too: a file added or removed anywhere changes its folder's time.
    std::vector<fs::path> inputs{job.dist};
    if (job.extra) inputs.push_back(*job.extra);
    for (auto it = fs::recursive_directory_iterator(job.dist); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory()) inputs.push_back(it->path());
    for (const auto& f : files) inputs.push_back(f.path);
    write_depfile(*job.depfile, job.out_cpp, inputs);
  }
}

}  // namespace tessaro::gen
