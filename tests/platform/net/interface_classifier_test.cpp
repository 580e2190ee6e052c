#include "platform/net/interface_classifier.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace orvane::platform::net {
namespace {

namespace fs = std::filesystem;

// One interface directory of a /sys/class/net fixture.
struct SysfsRow {
    std::string name;
    std::optional<int> type;             // the `type` file
    std::optional<std::string> devtype;  // DEVTYPE= in `uevent` (the file exists either way)
    bool wireless = false;               // `wireless/`
    bool phy80211 = false;               // `phy80211`
    bool device = false;                 // `device`
    InterfaceType expected;
};

class SysfsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvane-sysfs-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void add(const SysfsRow& row) {
        const auto dir = root_ / row.name;
        fs::create_directories(dir);
        if (row.type) std::ofstream(dir / "type") << *row.type << "\n";
        std::ofstream uevent(dir / "uevent");
        uevent << "INTERFACE=" << row.name << "\nIFINDEX=7\n";
        if (row.devtype) uevent << "DEVTYPE=" << *row.devtype << "\n";
        if (row.wireless) fs::create_directories(dir / "wireless");
        if (row.phy80211) fs::create_directory_symlink(root_, dir / "phy80211");
        if (row.device) fs::create_directory_symlink(root_, dir / "device");
    }

    fs::path root_;
};

TEST_F(SysfsFixture, FirstMatchingRuleDecides) {
    using T = InterfaceType;
    const std::vector<SysfsRow> rows = {
        {"lo", 772, {}, false, false, false, T::loopback},
        // A loopback type wins over anything else the directory holds.
        {"lo2", 772, "wlan", true, false, true, T::loopback},
        {"wlan0", 1, {}, true, false, true, T::wifi},
        {"wlp2s0", 1, {}, false, true, true, T::wifi},
        {"wlx00", 1, "wlan", false, false, true, T::wifi},
        {"wwan0", 1, "wwan", false, false, true, T::cellular},
        {"wwan1", 65534, "wwan", false, false, false, T::cellular},
        // Physical NICs and USB tethering (cdc_ether, rndis_host, ipheth): Ethernet with a device.
        {"eth0", 1, {}, false, false, true, T::wiredEthernet},
        {"usb0", 1, {}, false, false, true, T::wiredEthernet},
        // Virtual Ethernet has no device; a DEVTYPE marks bridges, VLANs and the like.
        {"veth0", 1, {}, false, false, false, T::other},
        {"br0", 1, "bridge", false, false, false, T::other},
        {"eth0.5", 1, "vlan", false, false, true, T::other},
        {"ifb0", 1, {}, false, false, false, T::other},
        {"tun0", 65534, {}, false, false, false, T::other},
        {"notype", {}, {}, false, false, true, T::other},
    };
    for (const auto& row : rows) add(row);
    const SysfsClassifier classify(root_);
    for (const auto& row : rows) EXPECT_EQ(classify(row.name), row.expected) << row.name;
}

TEST_F(SysfsFixture, UnknownAndUnsafeNamesAreOtherWithoutLookingOutsideTheRoot) {
    // A wifi-looking directory beside the root must not be reachable through the name.
    const auto outside = root_ / "outside";
    fs::create_directories(outside / "wireless");
    std::ofstream(outside / "type") << "1\n";
    const SysfsClassifier classify(root_ / "net");
    fs::create_directories(root_ / "net");
    for (const std::string name : {"missing", "", ".", "..", "../outside", "a/b"})
        EXPECT_EQ(classify(name), InterfaceType::other) << '"' << name << '"';
}

TEST(MapClassifier, AnswersFromTheMapAndOtherForTheRest) {
    const MapClassifier classify{{"usbA", InterfaceType::wiredEthernet}, {"wlA", InterfaceType::wifi}};
    EXPECT_EQ(classify("usbA"), InterfaceType::wiredEthernet);
    EXPECT_EQ(classify("wlA"), InterfaceType::wifi);
    EXPECT_EQ(classify("lo"), InterfaceType::other);
}

TEST(InterfaceLists, LoopbackIsFoundByIndexAndByAddress) {
    const MapClassifier classify{{"lo", InterfaceType::loopback}};
    auto up = upInterfaces(classify);
    auto lo = std::find_if(up.begin(), up.end(), [](const Interface& i) { return i.name == "lo"; });
    ASSERT_NE(lo, up.end());
    EXPECT_EQ(lo->type, InterfaceType::loopback);
    EXPECT_EQ(interfaceWithIndex(lo->index, classify), *lo);
    EXPECT_EQ(interfaceWithIndex(0, classify), std::nullopt);

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(interfaceWithAddress(reinterpret_cast<sockaddr*>(&v4), classify), *lo);
    // An accepted IPv4 peer on a dual-stack socket shows the mapped form ::ffff:127.0.0.1.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    mapped.sin6_addr.s6_addr[12] = 127;
    mapped.sin6_addr.s6_addr[15] = 1;
    EXPECT_EQ(interfaceWithAddress(reinterpret_cast<sockaddr*>(&mapped), classify), *lo);
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, documentation range
    EXPECT_EQ(interfaceWithAddress(reinterpret_cast<sockaddr*>(&nowhere), classify), std::nullopt);
}

}  // namespace
}  // namespace orvane::platform::net
