#include "halvane/time/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace {

using halvane::time::Uuid;

TEST(Uuid, ReadsEveryWrittenFormIntoOneCanonicalText) {
  const char* canonical = "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5";
  for (const char* text : {
           "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5",
           "6F1C2D3E-4A5B-4C6D-8E7F-90A1B2C3D4E5",
           "6f1c2d3e4a5b4c6d8e7f90a1b2c3d4e5",
           "{6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5}",
           "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5",
           "{{6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5}",
           "6f-1c2d3e4a5b4c6d8e7f90a1b2c3d4e5-",
       }) {
    auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid) << text;
    EXPECT_EQ(uuid->text(), canonical) << text;
  }
  EXPECT_EQ(Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5")->version(), 4);
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RefusesAnythingButThirtyTwoHexDigits) {
  for (const char* text : {
           "",
           "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e",
           "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5f",
           "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4eg",
           " 6f1c2d3e4a5b4c6d8e7f90a1b2c3d4e",
           "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5 ",
           "0x6f1c2d3e4a5b4c6d8e7f90a1b2c3d4",
           "+f1c2d3e4a5b4c6d8e7f90a1b2c3d4e5",
           "6f1c2d3e_4a5b4c6d8e7f90a1b2c3d4e",
           "[6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5]",
       }) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, Version4IsRandomWithItsVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid uuid = Uuid::v4();
    EXPECT_EQ(uuid.version(), 4);
    EXPECT_EQ(uuid.bytes()[8] & 0xc0, 0x80);
    EXPECT_EQ(Uuid::parse(uuid.text()), uuid);
    seen.insert(uuid.text());
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
