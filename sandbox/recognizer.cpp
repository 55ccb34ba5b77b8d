#include "sandbox/recognizer.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "sandbox/subprocess.h"

namespace sandbox {
namespace {

using namespace std::chrono_literals;

/// The first line of a program's complaint, for a one-line status.
std::string firstLine(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "no message";
  std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/// Joins pocketsphinx's output lines (one per utterance) with single spaces.
std::string joinWords(const std::string& output) {
  std::string words;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      if (!words.empty()) words += ' ';
      words += line;
    }
    pos = end + 1;
  }
  return words;
}

}  // namespace

sys::Result<std::string> transcribe(const RecognizerTools& tools, const std::filesystem::path& upload,
                                    const std::filesystem::path& workDir, const std::atomic<bool>& cancel) {
  std::filesystem::path wav = workDir / (upload.stem().string() + ".16k.wav");
  // sox recognises WAV, FLAC, Ogg and the like by their headers and takes
  // anything else for what the extension says (the uploads are saved as .mp3).
  auto converted = runProcess(
      {tools.sox, "-V1", upload.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav.string()},
      120s, cancel);
  if (!converted) return sys::fail("sox: " + converted.error().text);
  if (converted->exitCode != 0) {
    std::error_code ignored;
    std::filesystem::remove(wav, ignored);
    return sys::fail("sox could not read the upload as audio: " + firstLine(converted->errors));
  }

  auto recognised = runProcess({tools.pocketsphinx, "-infile", wav.string(), "-logfn", "/dev/null"}, 600s, cancel);
  std::error_code ignored;
  std::filesystem::remove(wav, ignored);
  if (!recognised) return sys::fail("pocketsphinx: " + recognised.error().text);
  if (recognised->exitCode != 0) {
    return sys::fail("pocketsphinx failed with status " + std::to_string(recognised->exitCode) + ": " +
                     firstLine(recognised->errors));
  }
  return joinWords(recognised->output);
}

}  // namespace sandbox
