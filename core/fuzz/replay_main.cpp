// Replays a fuzz target's corpus without libFuzzer: every file below the
// folders named on the command line goes once through LLVMFuzzerTestOneInput,
// in name order. A crash, a sanitizer report or an uncaught exception ends the
// run with the input's name as the last line printed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Dot files (.gitkeep and the like) are not inputs.
bool is_input(const fs::directory_entry& entry) {
  return entry.is_regular_file() && !entry.path().filename().string().starts_with('.');
}

bool collect(const fs::path& folder, std::vector<fs::path>& inputs) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot read %s: %s\n", folder.string().c_str(), error.message().c_str());
    return false;
  }
  for (const fs::directory_entry& entry : it) {
    if (is_input(entry)) inputs.push_back(entry.path());
  }
  return true;
}

// Exactly the file's size on the heap, so that the address sanitizer reports
// a read past the end of the input as libFuzzer's own buffer would.
bool replay(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot open %s\n", path.string().c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
  const std::unique_ptr<std::uint8_t[]> input(
      new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  std::copy(bytes.begin(), bytes.end(), input.get());
  LLVMFuzzerTestOneInput(input.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  // A corpus that went missing must not pass as an empty one.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& path : inputs) {
    std::printf("%s\n", path.string().c_str());
    std::fflush(stdout);
    if (!replay(path)) return 1;
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
