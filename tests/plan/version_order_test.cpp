#include "plan/version.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater::version_order_cases {
namespace {

TEST(versionOrder, comparesTheThreeNumbersInTurnAsNumbersOfAnyLength) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering order;
    };
    const Case cases[] = {
        {"1.2.3", "1.2.3", std::strong_ordering::equal},
        {"01.2.3", "1.2.3", std::strong_ordering::equal},
        {"1.002.0003", "1.2.3", std::strong_ordering::equal},
        {"0.0.0", "000.00.0", std::strong_ordering::equal},
        {"1.2.3", "1.2.4", std::strong_ordering::less},
        {"1.2.10", "1.2.9", std::strong_ordering::greater}, // not as text
        {"1.10.0", "1.9.99", std::strong_ordering::greater},
        {"2.0.0", "1.99.99", std::strong_ordering::greater},
        {"1.2.3", "1.3.0", std::strong_ordering::less},
        {"09.0.0", "10.0.0", std::strong_ordering::less},
        // Past every integer type.
        {"123456789012345678901234567890.0.0", "123456789012345678901234567891.0.0",
         std::strong_ordering::less},
        {"1.0.99999999999999999999999", "1.0.100000000000000000000000", std::strong_ordering::less},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
        EXPECT_EQ(compareVersions(c.a, c.b), c.order);
        EXPECT_EQ(compareVersions(c.b, c.a), 0 <=> c.order);
    }
}

} // namespace
} // namespace updater::version_order_cases
