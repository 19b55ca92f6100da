// The device list made from the sound server's sinks and sources, including names that other
// local programs chose to be awkward or hostile.

#include <gtest/gtest.h>

#include "platform/pulse/pulse_device_list.h"

namespace fernwick::platform::pulse {
namespace {

constexpr pa_sample_spec kStereo{PA_SAMPLE_S16LE, 48000, 2};
// Six channels, where the expected lines show two: this spec checks that the count is lowered
// while the rate of 44100 is kept.
constexpr pa_sample_spec kSix{PA_SAMPLE_FLOAT32LE, 44100, 6};
constexpr pa_sample_spec kMono{PA_SAMPLE_S16LE, 16000, 1};

// "name kind pcm channels/rate default" per device side, in list order.
std::vector<std::string> describe(const std::vector<DirectoryDevice> &devices) {
  std::vector<std::string> out;
  // Adds nothing for a side the device lacks. A device with both sides gives two lines, so there
  // can be more lines than devices.
  const auto side = [&](const std::string &name, const char *kind,
                        const std::optional<DirectoryEndpoint> &e) {
    if (e) {
      out.push_back(name + " " + kind + " " + e->alsa_pcm + " " +
                    std::to_string(e->config.channels) + "/" +
                    std::to_string(e->config.sample_rate) + (e->is_default ? " default" : ""));
    }
  };
  for (const auto &d : devices) {
    side(d.name, "out", d.output);
    side(d.name, "in", d.input);
  }
  return out;
}

// Two sinks and one source are called Headset. The first sink takes the source and becomes a
// two-sided device; the second finds none left and stays output only. Sources without a partner
// follow the sinks, in their own order.
TEST(PulseDeviceList, SidesWithOneDescriptionAreOneDeviceAndDefaultsFollowTheVariables) {
  PulseNodes nodes;
  nodes.default_sink = "hw.speakers";
  nodes.default_source = "hw.mic";
  nodes.sinks = {{"hw.speakers", "Speakers", kSix},
                 {"usb.headset.out", "Headset", kStereo},
                 {"usb.twin", "Headset", kStereo}};
  // The last source has an empty description, so the list shows its node name, bare, instead.
  nodes.sources = {{"hw.speakers.monitor", "Monitor of Speakers", kSix},
                   {"hw.mic", "Mic", kMono},
                   {"usb.headset.in", "Headset", kMono},
                   {"bare", "", kMono}};
  const std::vector<std::string> expected{
      "Speakers out pulse:DEVICE=\"hw.speakers\" 2/44100 default",
      "Headset out pulse:DEVICE=\"usb.headset.out\" 2/48000",
      "Headset in pulse:DEVICE=\"usb.headset.in\" 1/16000",
      "Headset out pulse:DEVICE=\"usb.twin\" 2/48000",
      "Monitor of Speakers in pulse:DEVICE=\"hw.speakers.monitor\" 2/44100",
      "Mic in pulse:DEVICE=\"hw.mic\" 1/16000 default",
      "bare in pulse:DEVICE=\"bare\" 1/16000",
  };
  EXPECT_EQ(describe(assemble_devices(nodes, nullptr, nullptr)), expected);
  // An empty variable counts as unset.
  EXPECT_EQ(describe(assemble_devices(nodes, "", "")), expected);

  // The variables move the defaults when they name a device that exists, and only then.
  const auto moved = describe(assemble_devices(nodes, "usb.twin", "hw.speakers.monitor"));
  EXPECT_EQ(moved[0], "Speakers out pulse:DEVICE=\"hw.speakers\" 2/44100");
  EXPECT_EQ(moved[3], "Headset out pulse:DEVICE=\"usb.twin\" 2/48000 default");
  EXPECT_EQ(moved[4],
            "Monitor of Speakers in pulse:DEVICE=\"hw.speakers.monitor\" 2/44100 default");
  EXPECT_EQ(describe(assemble_devices(nodes, "gone", "gone")), expected);
}

TEST(PulseDeviceList, NamesThatCannotReachAlsaWholeAreLeftOut) {
  struct Case {
    std::string name;
    bool listed;
  };
  // Lengths 256 and 257 lie on either side of kMaxNodeName. The name with a zero byte is given its
  // length, 8, because a plain literal would end at the zero and become the acceptable name nul.
  const Case cases[] = {
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", true},
      {"bluez_sink.00:11:22:33:44:55.a2dp+sink@1", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"spaces and, commas", false},
      {"{braces}", false},
      {"na\xc3\xafve", false},
      {"quote\"DEVICE=other", false},
      {"back\\slash", false},
      {"line\nbreak", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"", false},
      {std::string(100000, 'a'), false},
  };
  for (const auto &c : cases) {
    // Shortened because one of the names has 100000 characters.
    SCOPED_TRACE(c.name.substr(0, 40));
    PulseNodes nodes;
    nodes.sinks = {{c.name, "Odd", kStereo}};
    const auto devices = assemble_devices(nodes, nullptr, nullptr);
    EXPECT_EQ(devices.size(), c.listed ? 1u : 0u);
    EXPECT_EQ(alsa_pcm_for(c.name).empty(), !c.listed);
    if (c.listed) {
      EXPECT_EQ(devices[0].output->alsa_pcm, "pulse:DEVICE=\"" + c.name + "\"");
    }
  }
  // A sample format the server should never report is refused, not trusted.
  PulseNodes nodes;
  // Both names are acceptable, so the empty list can only come from the specs: one has a rate of
  // 0, the other 0 channels.
  nodes.sinks = {{"odd", "Odd", pa_sample_spec{PA_SAMPLE_S16LE, 0, 2}},
                 {"odd2", "Odd", pa_sample_spec{PA_SAMPLE_S16LE, 48000, 0}}};
  EXPECT_TRUE(assemble_devices(nodes, nullptr, nullptr).empty());
}

} // namespace
} // namespace fernwick::platform::pulse
