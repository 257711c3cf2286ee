// Test helper: runs the independent Python reference of the encoder
// (testdata/muvera_reference.py) and reads back the hexadecimal words it prints.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ruvonex::vector::muvera::testing {

// Runs the reference commands in one process (each start costs a fraction
// of a second); returns each printed line as a list of hexadecimal numbers.
inline std::vector<std::vector<std::uint64_t>> run_reference(
    const std::vector<std::string>& commands) {
  std::string command = std::string(MUVERA_PYTHON) + " " + MUVERA_REFERENCE;
  for (std::size_t i = 0; i < commands.size(); ++i) command += (i ? " : " : " ") + commands[i];
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    output.append(buffer.data(), n);
  }
  if (pclose(pipe.release()) != 0) throw std::runtime_error("reference failed: " + command);
  std::vector<std::vector<std::uint64_t>> lines;
  std::istringstream all(output);
  for (std::string line; std::getline(all, line);) {
    std::istringstream words(line);
    auto& values = lines.emplace_back();
    for (std::string word; words >> word;) values.push_back(std::stoull(word, nullptr, 16));
  }
  return lines;
}

}  // namespace ruvonex::vector::muvera::testing
