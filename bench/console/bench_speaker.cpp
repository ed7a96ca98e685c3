// Tone onset latency on the ALSA path: from the sound() call to the tone's first sample being
// handed to snd_pcm_writei, plus the time that sample then waits before it sounds (the device's
// snd_pcm_delay and its place in the block handed over). Without a sound card the default
// device is ALSA's file plugin on the null device, set up in a .asoundrc under a temporary HOME;
// the null device holds nothing back, so a real device adds its buffer fill (about 15 ms here).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "speaker.h"

namespace {

using namespace std::chrono_literals;

struct figures {
  std::vector<double> ms;
  void add(const tw::speaker::onset& o) {
    ms.push_back(double(o.handed_us - o.called_us + o.delay_us) / 1000);
  }
  void print(const char* what) {
    if (ms.empty()) {
      std::printf("  %-34s no tone reached the device\n", what);
      return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-34s median %6.2f ms   max %6.2f ms   (%zu tones)\n", what,
                ms[ms.size() / 2], ms.back(), ms.size());
  }
};

// One tone of two ticks, and the onset that the speaker reports for it.
bool tone(tw::speaker& s, figures& f) {
  const int64_t now = tw::clock::now_us();
  s.sound(now, 1700, 109851);
  std::this_thread::sleep_for(130ms);
  const auto o = s.last_onset();
  if (!o || o->called_us < now) return false;
  f.add(*o);
  return true;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "twbenchspkXXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  std::ofstream(fs::path(dir) / ".asoundrc")
      << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << dir
      << "/capture.raw\"\n  format \"raw\"\n}\n";
  // alsa-lib reads its configuration at the first open in the process: HOME is set before.
  setenv("HOME", dir.c_str(), 1);

  figures first, restarted, running;
  {
    auto s = tw::make_speaker("auto");
    tone(*s, first);  // opens the device
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(450ms);  // the device stops after 0.4 s of silence
      tone(*s, restarted);
    }
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(40ms);  // a short pause: the device is still running
      tone(*s, running);
    }
    s->close();
  }
  fs::remove_all(dir);
  std::printf("speaker onset latency, ALSA default device = file plugin on null:\n");
  first.print("first tone (device opened)");
  restarted.print("after 0.45 s silence (restarted)");
  running.print("after 40 ms silence (running)");
  std::printf("  on a real device add its buffer fill: tones are placed 25 ms after their start\n");
  return first.ms.empty() ? 1 : 0;
}
