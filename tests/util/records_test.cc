// What the utility makes of a special file's minor number and name, and
// the device text of an instance record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "util/dalvorin.h"

namespace {

TEST(Records, InstanceOfMinorUndoesTheDriversLayout) {
  struct Case {
    uint32_t minor, instance;
  };
  const Case cases[] = {
      {0x0, 0},       {0x3, 3},       {0x10, 4},     {0x15, 5},  // bit 0x10 is instance bit 2
      {0x280, 40},    {0x288, 40},    {0x2e4, 40},   // the node bits (changer, no rewind ...) do not count
      {0x3ff93, 16383}, {0x3ff9f, 16383},          // the control node's instance
  };
  for (const Case& c : cases) EXPECT_EQ(instance_of_minor(c.minor), c.instance) << std::hex << c.minor;
}

TEST(Records, MinorNameFollowsTheDeviceNumber) {
  EXPECT_EQ(minor_name_of("/dev/rmt/0st"), "st");
  EXPECT_EQ(minor_name_of("/dev/rmt/12smc"), "smc") << "the 11th character on would be \"smc\" only for one digit";
  EXPECT_EQ(minor_name_of("/dev/rmt/3stcbn"), "stcbn");
  EXPECT_EQ(minor_name_of("/tmp/root/dev/rmt/4st"), "st");
  EXPECT_EQ(minor_name_of("tape"), "tape");
}

InstanceInfo record(const char* product, const char* form, int capable, int enabled) {
  InstanceInfo r{};
  std::memcpy(r.product, product, std::min(std::strlen(product), sizeof r.product));
  if (form != nullptr) std::memcpy(r.drive_form, form, 2);
  r.enc_capable = uint8_t(capable);
  r.enc_enabled = uint8_t(enabled);
  return r;
}

TEST(Records, DeviceTextCarriesTheFormAndTheEncryptionMarks) {
  struct Case {
    InstanceInfo r;
    const char* text;
  };
  const Case cases[] = {
      // The product as INQUIRY gives it, blank padded, cut to 13.
      {record("KVX7720-TD5    ", "fh", 1, 1), "KVX7720-TD5(fh)(e/e)"},
      {record("KVX7720-TD5    ", "fh", 1, 0), "KVX7720-TD5(fh)(e)"},
      {record("KVX7720-TD4    ", "hh", 0, 0), "KVX7720-TD4(hh) "},
      {record("ZEPHRAN-HH6    ", "hh", 0, 0), "ZEPHRAN-HH6(hh) "},
      // No form: the marks go to the first blank.
      {record("KVX7720-TD6    ", nullptr, 1, 1), "KVX7720-TD6(e/e)"},
      // Other products take no form.
      {record("06407B01       ", "fh", 0, 0), "06407B01     "},
      {record("06407B01       ", "fh", 1, 1), "06407B01(e/e)"},
      // A product without a blank: the marks go at its end.
      {record("KVX7720-TD5X12", "fh", 1, 1), "KVX7720-TD5X1(fh)(e/e)"},
      {record("KVX7720-TD5", "fh", 0, 0), "KVX7720-TD5(fh) "},
      // A product filling its field is read no further.
      {record("ABCDEFGHIJKLMNOP", nullptr, 0, 0), "ABCDEFGHIJKLM"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_text(c.r), c.text) << c.r.product;
  // Built afresh for each record: nothing of an earlier one is left.
  (void)device_text(record("KVX7720-TD5    ", "fh", 1, 1));
  EXPECT_EQ(device_text(record("KVX7720-TD4    ", "hh", 0, 0)), "KVX7720-TD4(hh) ");
}

}  // namespace
