// Device tree: nodes, paths, properties with inheritance, minor nodes.
#include <cstring>

#include "tests/ddi/ddi_test_util.h"

namespace {

// /pci@0/isp@0/Mirvane@3 and a sibling /pci@0/isp@0/Mirvane@4.
class TreeTest : public ddi_test::NoLeakTest {
 protected:
  // The base class sets up first. A null parent hangs pci_ under the tree's root, and pci_ gets no
  // driver argument while the other three nodes do, which the driver-name test relies on. tape_ is
  // created before other_, and the tests expect node_children(isp_) to list them in that order.
  void SetUp() override {
    NoLeakTest::SetUp();
    pci_ = plat::node_create(nullptr, "pci", 0);
    isp_ = plat::node_create(pci_, "isp", 0, "isp");
    tape_ = plat::node_create(isp_, "Mirvane", 3, "Mirvane");
    other_ = plat::node_create(isp_, "Mirvane", 4, "Mirvane");
  }
  // Zero skips and zero failures disarm any minor-node failure a test left armed. Destroying pci_
  // takes its whole subtree with it, so nodes that a test adds below tape_ need no cleanup of
  // their own. The tree has to go before the base class's TearDown runs.
  void TearDown() override {
    plat::minor_node_fail(0, 0);
    plat::node_destroy(pci_);
    NoLeakTest::TearDown();
  }
  dev_info_t* pci_ = nullptr;
  dev_info_t* isp_ = nullptr;
  dev_info_t* tape_ = nullptr;
  dev_info_t* other_ = nullptr;
};

TEST_F(TreeTest, NodesKnowTheirNameInstanceParentAndDriver) {
  EXPECT_STREQ(ddi_get_name(tape_), "Mirvane");
  EXPECT_EQ(ddi_get_instance(tape_), 3);
  EXPECT_EQ(ddi_get_parent(tape_), isp_);
  // The root is a real node with a null parent, so a walk up the tree from any of these nodes
  // passes through it and then ends.
  EXPECT_EQ(ddi_get_parent(pci_), plat::node_root());
  EXPECT_EQ(ddi_get_parent(plat::node_root()), nullptr);
  EXPECT_STREQ(ddi_driver_name(isp_), "isp");
  EXPECT_STREQ(ddi_driver_name(pci_), "pci") << "no driver bound: the node name";
  const std::vector<dev_info_t*> kids = plat::node_children(isp_);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0], tape_);
  EXPECT_EQ(kids[1], other_);
}

TEST_F(TreeTest, PathnamesNameEveryNodeBelowTheRoot) {
  const struct {
    dev_info_t* node;
    const char* path;
  } cases[] = {
      {pci_, "/pci@0"},
      {isp_, "/pci@0/isp@0"},
      {tape_, "/pci@0/isp@0/Mirvane@3"},
      {other_, "/pci@0/isp@0/Mirvane@4"},
  };
  for (const auto& c : cases) {
    char path[MAXPATHLEN];
    // EXPECT_EQ on two char pointers compares addresses, so this checks that the call returns the
    // caller's own buffer. The text is compared on the next line.
    EXPECT_EQ(ddi_pathname(c.node, path), path);
    EXPECT_STREQ(path, c.path);
  }
  char path[MAXPATHLEN];
  // The root has no name@instance part and gives a lone slash, while the paths above carry no
  // trailing one.
  EXPECT_STREQ(ddi_pathname(plat::node_root(), path), "/");
}

// The full path of b would be 22 characters for tape_ plus twice 603 ("/", 600 letters, "@1" or
// "@2"), 1228 in all. The test needs that to be longer than MAXPATHLEN, or nothing would be cut.
TEST_F(TreeTest, PathnameIsCutToTheBuffer) {
  const std::string long_name(600, 'n');
  dev_info_t* a = plat::node_create(tape_, long_name.c_str(), 1);
  dev_info_t* b = plat::node_create(a, long_name.c_str(), 2);
  // Sixteen spare bytes filled with 'X' lie behind the limit, so a write past MAXPATHLEN changes a
  // byte the test owns and can look at.
  char path[MAXPATHLEN + 16];
  std::memset(path, 'X', sizeof(path));
  ddi_pathname(b, path);
  // The last byte within MAXPATHLEN goes to the terminator, so the cut text is one character
  // shorter than the limit.
  EXPECT_EQ(std::strlen(path), static_cast<size_t>(MAXPATHLEN - 1));
  EXPECT_EQ(path[MAXPATHLEN], 'X') << "wrote past MAXPATHLEN";
}

// The destroyed node has a child, and that child has a property, so the destroy must free both
// levels as well as unlink tape_ from isp_.
TEST_F(TreeTest, DestroyRemovesTheSubtreeFromItsParent) {
  dev_info_t* extra = plat::node_create(tape_, "st", 0);
  plat::node_set_prop_int(extra, "x", 1);
  plat::node_destroy(tape_);
  // The node is gone, so the stale pointer is dropped. TearDown starts from pci_ and reaches only
  // what is still linked.
  tape_ = nullptr;
  const std::vector<dev_info_t*> kids = plat::node_children(isp_);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0], other_);
}

TEST_F(TreeTest, DriverPrivateAndAttachedState) {
  int marker = 0;
  EXPECT_EQ(ddi_get_driver_private(tape_), nullptr);
  // The node hands back the very pointer it was given, so whoever sets it must keep the object
  // alive while the node may be asked for it.
  ddi_set_driver_private(tape_, &marker);
  EXPECT_EQ(ddi_get_driver_private(tape_), &marker);
  EXPECT_FALSE(plat::node_attached(tape_));
  plat::node_set_attached(tape_, true);
  EXPECT_TRUE(plat::node_attached(tape_));
}

TEST_F(TreeTest, MajorNumbersOfRegisteredDrivers) {
  plat::register_driver_major("Mirvane", 231);
  EXPECT_EQ(ddi_name_to_major("Mirvane"), 231u);
  // An unknown name gives -1 cast to the unsigned major_t, its largest value, so callers must
  // compare with the cast value and not test for a negative number.
  EXPECT_EQ(ddi_name_to_major("nosuchdriver"), static_cast<major_t>(-1));
}

// ----- properties -----

TEST_F(TreeTest, IntPropertiesSearchParentsUnlessDontPass) {
  // Each lookup below starts at tape_ and passes -1 as its default, so an expected -1 means that
  // no value was found. "from-pci" sits two levels up and shows that the search climbs past the
  // direct parent.
  plat::node_set_prop_int(pci_, "from-pci", 11);
  plat::node_set_prop_int(isp_, "from-isp", 22);
  plat::node_set_prop_int(isp_, "both", 1);
  plat::node_set_prop_int(tape_, "both", 2);
  plat::node_set_prop_int(tape_, "own", 33);
  const struct {
    const char* name;
    uint_t flags;
    int expected;
  } cases[] = {
      {"own", 0, 33},
      {"own", DDI_PROP_DONTPASS, 33},
      {"from-isp", 0, 22},
      {"from-isp", DDI_PROP_DONTPASS, -1},
      {"from-pci", 0, 11},
      {"from-pci", DDI_PROP_DONTPASS, -1},
      {"both", 0, 2},  // the node's own value hides the parent's
      {"nowhere", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ddi_prop_get_int(DDI_DEV_T_ANY, tape_, c.flags, c.name, -1), c.expected)
        << c.name << " flags " << c.flags;
  }
  EXPECT_EQ(ddi_prop_get_int(DDI_DEV_T_ANY, other_, 0, "own", -1), -1) << "siblings share nothing";
}

// The default comes back when the property has two elements and also when it is a string, even one
// that reads as a number such as "7". The value is neither cut to its first element nor converted.
TEST_F(TreeTest, GetIntAnswersOnlyFromASingleInteger) {
  plat::node_set_prop_ints(tape_, "one", {7});
  plat::node_set_prop_ints(tape_, "two", {7, 8});
  plat::node_set_prop_string(tape_, "text", "7");
  EXPECT_EQ(ddi_prop_get_int(DDI_DEV_T_ANY, tape_, 0, "one", -1), 7);
  EXPECT_EQ(ddi_prop_get_int(DDI_DEV_T_ANY, tape_, 0, "two", -1), -1);
  EXPECT_EQ(ddi_prop_get_int(DDI_DEV_T_ANY, tape_, 0, "text", -1), -1);
}

TEST_F(TreeTest, StringLookupGivesACopyFreedWithPropFree) {
  // The string is set on the parent, so the lookups from tape_ find it by inheritance and the one
  // with DDI_PROP_DONTPASS does not.
  plat::node_set_prop_string(isp_, "vendor", "KVX");
  plat::node_set_prop_int(tape_, "number", 5);
  char* s = nullptr;
  ASSERT_EQ(ddi_prop_lookup_string(DDI_DEV_T_ANY, tape_, 0, "vendor", &s), DDI_PROP_SUCCESS);
  EXPECT_STREQ(s, "KVX");
  s[0] = 'Q';  // the copy is the caller's
  ddi_prop_free(s);
  // The second lookup must still read "KVX" after the first copy was changed to "QVX", which
  // proves that the stored value was not touched. Each successful lookup needs its own
  // ddi_prop_free.
  ASSERT_EQ(ddi_prop_lookup_string(DDI_DEV_T_ANY, tape_, 0, "vendor", &s), DDI_PROP_SUCCESS);
  EXPECT_STREQ(s, "KVX");
  ddi_prop_free(s);
  EXPECT_EQ(ddi_prop_lookup_string(DDI_DEV_T_ANY, tape_, DDI_PROP_DONTPASS, "vendor", &s),
            DDI_PROP_NOT_FOUND);
  // A property of another type counts as not found for a string lookup.
  EXPECT_EQ(ddi_prop_lookup_string(DDI_DEV_T_ANY, tape_, 0, "number", &s), DDI_PROP_NOT_FOUND);
}

TEST_F(TreeTest, IntArrayLookupGivesEveryElement) {
  plat::node_set_prop_ints(tape_, "trclist", {259, 1025, -1});
  int* data = nullptr;
  uint_t n = 0;
  ASSERT_EQ(ddi_prop_lookup_int_array(DDI_DEV_T_ANY, tape_, 0, "trclist", &data, &n), DDI_PROP_SUCCESS);
  // The count is in elements, not bytes: 3 for {259, 1025, -1}. The array is freed with the same
  // ddi_prop_free as a string.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(data[0], 259);
  EXPECT_EQ(data[1], 1025);
  EXPECT_EQ(data[2], -1);
  ddi_prop_free(data);
}

TEST_F(TreeTest, LookupsReportNoMemory) {
  plat::node_set_prop_string(tape_, "s", "abc");
  plat::node_set_prop_ints(tape_, "a", {1, 2});
  char* s = nullptr;
  int* a = nullptr;
  uint_t n = 0;
  // Skip none and fail the next two allocations, one for each lookup below. It is armed after the
  // properties are set, so the failures fall on the lookups' copies.
  plat::kmem_fail(0, 2);
  EXPECT_EQ(ddi_prop_lookup_string(DDI_DEV_T_ANY, tape_, 0, "s", &s), DDI_PROP_NO_MEMORY);
  EXPECT_EQ(ddi_prop_lookup_int_array(DDI_DEV_T_ANY, tape_, 0, "a", &a, &n), DDI_PROP_NO_MEMORY);
}

TEST_F(TreeTest, RemoveTakesThePropertyOffTheNodeOnly) {
  plat::node_set_prop_int(isp_, "retries", 3);
  plat::node_set_prop_int(tape_, "retries", 9);
  EXPECT_EQ(ddi_prop_remove(DDI_DEV_T_NONE, tape_, "retries"), DDI_PROP_SUCCESS);
  EXPECT_FALSE(plat::node_has_prop(tape_, "retries"));
  // With the node's own 9 gone, the parent's 3 shows through again.
  EXPECT_EQ(ddi_prop_get_int(DDI_DEV_T_ANY, tape_, 0, "retries", -1), 3);
  // Removal does not climb as a lookup does: "retries" still exists on isp_, yet a second remove
  // on tape_ finds nothing.
  EXPECT_EQ(ddi_prop_remove(DDI_DEV_T_NONE, tape_, "retries"), DDI_PROP_NOT_FOUND);
  EXPECT_TRUE(plat::node_has_prop(isp_, "retries"));
}

TEST_F(TreeTest, PropOpLengthBufferAndAllocation) {
  plat::node_set_prop_string(tape_, "name", "tape");
  plat::node_set_prop_ints(isp_, "ints", {1, 2});
  // The names are writable arrays because ddi_prop_op takes its name as a plain char pointer.
  char name[] = "name";
  char ints[] = "ints";
  int len = 0;
  EXPECT_EQ(ddi_prop_op(DDI_DEV_T_ANY, tape_, PROP_LEN, 0, name, nullptr, &len), DDI_PROP_SUCCESS);
  // The length of a string property includes the terminator: four letters and one zero byte.
  EXPECT_EQ(len, 5);
  EXPECT_EQ(ddi_prop_op(DDI_DEV_T_ANY, tape_, PROP_EXISTS, DDI_PROP_DONTPASS, ints, nullptr, nullptr),
            DDI_PROP_NOT_FOUND);

  char small[3] = {'x', 'x', 'x'};
  // len works both ways: it carries the buffer's capacity in and the property's length out. Here 3
  // goes in and 5 comes back, which tells the caller how much room to provide before trying again.
  len = sizeof(small);
  EXPECT_EQ(ddi_prop_op(DDI_DEV_T_ANY, tape_, PROP_LEN_AND_VAL_BUF, 0, name, small, &len),
            DDI_PROP_BUF_TOO_SMALL);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(small[0], 'x') << "a short buffer is not written";

  int buf[2] = {};
  len = sizeof(buf);
  ASSERT_EQ(ddi_prop_op(DDI_DEV_T_ANY, tape_, PROP_LEN_AND_VAL_BUF, 0, ints, reinterpret_cast<caddr_t>(buf), &len),
            DDI_PROP_SUCCESS);
  // Integer arrays are measured in bytes here, two ints of four bytes each, unlike the element
  // count of ddi_prop_lookup_int_array.
  EXPECT_EQ(len, 8);
  EXPECT_EQ(buf[1], 2);

  caddr_t alloc = nullptr;
  // For this operation the value argument is the address of a pointer, which the call fills with
  // memory it allocates. The caller frees it with kmem_free and the returned length, not with
  // ddi_prop_free.
  ASSERT_EQ(ddi_prop_op(DDI_DEV_T_ANY, tape_, PROP_LEN_AND_VAL_ALLOC, 0, name, reinterpret_cast<caddr_t>(&alloc), &len),
            DDI_PROP_SUCCESS);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(alloc, "tape");
  kmem_free(alloc, static_cast<size_t>(len));
}

// ----- minor nodes -----

TEST_F(TreeTest, MinorNodesAreListedAndRemoved) {
  ASSERT_EQ(ddi_create_minor_node(tape_, "0", S_IFCHR_K, 24, DDI_NT_TAPE, 0), DDI_SUCCESS);
  ASSERT_EQ(ddi_create_minor_node(tape_, "0n", S_IFCHR_K, 28, DDI_NT_TAPE, 0), DDI_SUCCESS);
  ASSERT_EQ(ddi_create_minor_node(tape_, "smc", S_IFCHR_K, 8, DDI_PSEUDO, 0), DDI_SUCCESS);
  std::vector<plat::MinorNode> nodes = plat::node_minor_nodes(tape_);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1].name, "0n");
  EXPECT_EQ(nodes[1].minor, 28u);
  EXPECT_EQ(nodes[1].spec_type, S_IFCHR_K);
  EXPECT_EQ(nodes[1].node_type, DDI_NT_TAPE);

  // Removing the middle node closes the gap and keeps the order, so "smc" moves from index 2 to
  // index 1. A null name, used further down, removes all nodes of the device.
  ddi_remove_minor_node(tape_, "0n");
  nodes = plat::node_minor_nodes(tape_);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].name, "smc");
  ddi_remove_minor_node(tape_, nullptr);
  EXPECT_TRUE(plat::node_minor_nodes(tape_).empty());
}

TEST_F(TreeTest, DuplicateMinorNameOnOneNodeFails) {
  ASSERT_EQ(ddi_create_minor_node(tape_, "0", S_IFCHR_K, 24, DDI_NT_TAPE, 0), DDI_SUCCESS);
  // The clash is in the name alone, since the minor number differs (24 and 25). The refused call
  // must leave the first node in place, which the size check at the end shows.
  EXPECT_EQ(ddi_create_minor_node(tape_, "0", S_IFCHR_K, 25, DDI_NT_TAPE, 0), DDI_FAILURE);
  EXPECT_EQ(ddi_create_minor_node(other_, "0", S_IFCHR_K, 32, DDI_NT_TAPE, 0), DDI_SUCCESS)
      << "another node may use the name";
  EXPECT_EQ(plat::node_minor_nodes(tape_).size(), 1u);
}

TEST_F(TreeTest, InjectedMinorNodeFailures) {
  const struct {
    // The first `skip` calls succeed, the next `count` fail, and later ones succeed again. With 2
    // and 2, calls 0 and 1 pass, 2 and 3 fail, and 4 passes: "ssffs".
    int skip, count;
    const char* outcome;  // one letter per call: s success, f failure
  } cases[] = {
      {0, 1, "fss"},
      {1, 1, "sfs"},
      {2, 2, "ssffs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Every case starts again at "m0", so nodes left by the case before would make the calls fail
    // as duplicates.
    ddi_remove_minor_node(tape_, nullptr);
    plat::minor_node_fail(c.skip, c.count);
    for (size_t i = 0; c.outcome[i] != '\0'; ++i) {
      const std::string name = "m" + std::to_string(i);
      const int want = c.outcome[i] == 's' ? DDI_SUCCESS : DDI_FAILURE;
      EXPECT_EQ(ddi_create_minor_node(tape_, name.c_str(), S_IFCHR_K, static_cast<minor_t>(i), DDI_NT_TAPE, 0), want)
          << "call " << i;
    }
  }
}

}  // namespace
