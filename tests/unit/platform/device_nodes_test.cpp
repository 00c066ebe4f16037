/*
 * Tests device nodes stored as folders under paths::device_nodes_dir(). Each folder is named by
 * its instance and holds a "node" file of InterfaceClass= and HardwareID= lines.
 * create_device_node writes that file whole, remove_device_node deletes the folder with its
 * contents, and both return 0 or an errno value. enumerate_device_nodes replaces its output with
 * the nodes whose class matches without regard to case, sorted by instance. Only folders holding a
 * regular "node" file are listed, and injected faults fail a single call.
 */
#include "platform/bus/device_nodes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os/fault.h"
#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScopedMachine;
using testing_support::write_file;

// The two class strings are compared only as text; their values carry no further meaning here.
constexpr const char* kBusClass = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
constexpr const char* kOtherClass = "{00000000-1111-2222-3333-444444444444}";

std::vector<std::string> instances_of(const std::vector<DeviceNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n.instance);
  return names;
}

class DeviceNodesTest : public ::testing::Test {
 protected:
  // A fault left by one test must not fail an enumeration in the next.
  void TearDown() override { clear_faults(); }
  ScopedMachine machine_;
};

TEST_F(DeviceNodesTest, MissingNodesFolderIsAnEmptySet) {
  // The output starts with one element, so an empty result shows that enumeration clears its
  // output rather than appending.
  std::vector<DeviceNode> out(1);
  EXPECT_EQ(enumerate_device_nodes(kBusClass, out), kErrorSuccess);
  EXPECT_TRUE(out.empty());
}

TEST_F(DeviceNodesTest, CreatedNodesAreListedByClassInInstanceOrder) {
  // Created out of order and mixed with another class.
  for (const char* instance : {"0003", "0001", "other", "0002"}) {
    DeviceNode node;
    node.instance = instance;
    node.interface_class = std::string(instance) == "other" ? kOtherClass : kBusClass;
    node.hardware_ids = {"root\\usbipenum", std::string("extra\\") + instance};
    // Zero is success; failures return an errno value such as EINVAL or ENOENT.
    ASSERT_EQ(create_device_node(node), 0) << instance;
  }
  std::vector<DeviceNode> out;
  ASSERT_EQ(enumerate_device_nodes(kBusClass, out), kErrorSuccess);
  EXPECT_EQ(instances_of(out), (std::vector<std::string>{"0001", "0002", "0003"}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].interface_class, kBusClass);
  EXPECT_EQ(out[0].hardware_ids, (std::vector<std::string>{"root\\usbipenum", "extra\\0001"}));
  EXPECT_EQ(out[0].interface_path, paths::device_nodes_dir() + "/0001");
  // The file holds the class line first and then one HardwareID line per id, each ending in "\n",
  // in the given order.
  EXPECT_EQ(read_file(out[1].interface_path + "/node"),
            std::string("InterfaceClass=") + kBusClass + "\nHardwareID=root\\usbipenum\nHardwareID=extra\\0002\n");

  // Reusing out with another class returns only "other", so earlier results are replaced.
  ASSERT_EQ(enumerate_device_nodes(kOtherClass, out), kErrorSuccess);
  EXPECT_EQ(instances_of(out), (std::vector<std::string>{"other"}));
}

TEST_F(DeviceNodesTest, ClassComparesWithoutRegardToCase) {
  const std::string dir = paths::device_nodes_dir();
  // A file written by hand in lower case with CRLF line ends still matches kBusClass.
  write_file(dir + "/a/node",
             "InterfaceClass={d35f7840-6a0c-11d2-b841-00c04fad5171}\r\nHardwareID=root\\usbipenum\r\n");
  std::vector<DeviceNode> out;
  ASSERT_EQ(enumerate_device_nodes(kBusClass, out), kErrorSuccess);
  ASSERT_EQ(out.size(), 1u);
  // The class is reported as the file has it, and a CRLF file reads like an LF one.
  EXPECT_EQ(out[0].interface_class, "{d35f7840-6a0c-11d2-b841-00c04fad5171}");
  EXPECT_EQ(out[0].hardware_ids, (std::vector<std::string>{"root\\usbipenum"}));
}

TEST_F(DeviceNodesTest, OnlyFoldersWithANodeFileArePresent) {
  const std::string dir = paths::device_nodes_dir();
  const std::string line = std::string("InterfaceClass=") + kBusClass + "\n";
  write_file(dir + "/present/node", line);            // no hardware id: an empty list
  write_file(dir + "/gone/endpoint", "left behind");  // folder without "node"
  write_file(dir + "/stray-file", line);              // not a folder
  write_file(dir + "/dir-node/node/inner", line);     // "node" is a folder, not the file
  std::vector<DeviceNode> out;
  ASSERT_EQ(enumerate_device_nodes(kBusClass, out), kErrorSuccess);
  ASSERT_EQ(instances_of(out), (std::vector<std::string>{"present"}));
  EXPECT_TRUE(out[0].hardware_ids.empty());
}

TEST_F(DeviceNodesTest, RemovedNodeDisappearsWithItsFolder) {
  // The fields in order are instance, class, hardware ids and an empty interface_path.
  DeviceNode node{"0001", kBusClass, {"root\\usbipenum"}, ""};
  ASSERT_EQ(create_device_node(node), 0);
  const std::string folder = paths::device_nodes_dir() + "/0001";
  // The extra file shows that removal deletes the whole folder, not only "node".
  write_file(folder + "/endpoint", "");  // what a bus may keep beside the node file
  ASSERT_EQ(remove_device_node("0001"), 0);
  EXPECT_FALSE(file_exists(folder));
  std::vector<DeviceNode> out;
  ASSERT_EQ(enumerate_device_nodes(kBusClass, out), kErrorSuccess);
  EXPECT_TRUE(out.empty());
  // A second removal finds nothing and returns ENOENT.
  EXPECT_EQ(remove_device_node("0001"), ENOENT);
}

TEST_F(DeviceNodesTest, RecreatingANodeReplacesItsFileWhole) {
  DeviceNode node{"0001", kBusClass, {"first", "second"}, ""};
  ASSERT_EQ(create_device_node(node), 0);
  node.hardware_ids = {"only"};
  // The second write has one id, and it leaves no trace of the first write's two.
  ASSERT_EQ(create_device_node(node), 0);
  std::vector<DeviceNode> out;
  ASSERT_EQ(enumerate_device_nodes(kBusClass, out), kErrorSuccess);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hardware_ids, (std::vector<std::string>{"only"}));
}

TEST_F(DeviceNodesTest, BadNamesAndValuesAreRefused) {
  // Each of these names is refused: empty, "." and "..", or a name containing a slash, none of
  // which could be a single folder entry below the nodes folder. remove refuses them as well.
  for (const char* instance : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(create_device_node(DeviceNode{instance, kBusClass, {}, ""}), EINVAL) << instance;
    EXPECT_EQ(remove_device_node(instance), EINVAL) << instance;
  }
  // A newline in the class would add a forged HardwareID line to the file, so it is refused.
  EXPECT_EQ(create_device_node(DeviceNode{"x", "{a}\nHardwareID=forged", {}, ""}), EINVAL);
  EXPECT_EQ(create_device_node(DeviceNode{"x", kBusClass, {"ok", "bad\r"}, ""}), EINVAL);
  // The refused creates leave no folder behind.
  EXPECT_FALSE(file_exists(paths::device_nodes_dir() + "/x"));
}

TEST_F(DeviceNodesTest, InjectedFaultFailsOneEnumeration) {
  ASSERT_EQ(create_device_node(DeviceNode{"0001", kBusClass, {"root\\usbipenum"}, ""}), 0);
  inject_fault("device_nodes:enumerate");
  std::vector<DeviceNode> out(2);
  // The fault fails this one call with kErrorNotEnoughMemory and clears out; the next call
  // succeeds.
  EXPECT_EQ(enumerate_device_nodes(kBusClass, out), kErrorNotEnoughMemory);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(enumerate_device_nodes(kBusClass, out), kErrorSuccess);
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace platform
