// Host test builds only: root certificates replaced through the environment.
#include "provisioning/x509_roots.h"
#include "provisioning/x509_roots_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The environment has to be set before the first x509_root_get, since the roots are read once. One
// variable names a real file and the other a missing one, so replacement and failure are both seen
// in one run.
TEST(RootsFromPath, FilesReplaceTheBuiltInRootsAndBrokenSettingsYieldNone)
{
    const std::string file = std::string(RUKD_PROVISIONING_DIR) + "/tests/data/test_issuing.der";
    setenv("RUKD_PRODUCTION_ROOT_DER", file.c_str(), 1);
    setenv("RUKD_TEST_ROOT_DER", "/nonexistent/root.der", 1);
    std::ifstream f(file, std::ios::binary);
    std::vector<u8> expected((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    u16 len = 0;
    const u8 *prod = x509_root_get(X509_ROOT_PRODUCTION, &len);
    ASSERT_NE(nullptr, prod);
    EXPECT_EQ(std::vector<u8>(prod, prod + len), expected);
    EXPECT_EQ(nullptr, x509_root_get(X509_ROOT_TEST, &len));
    EXPECT_EQ(0, len);
    // Read once: later changes of the environment do not matter.
    unsetenv("RUKD_PRODUCTION_ROOT_DER");
    EXPECT_EQ(prod, x509_root_get(X509_ROOT_PRODUCTION, &len));
    // Compares over the shorter of the two lengths to stay inside both buffers; a difference there
    // shows that the built-in root was not returned.
    EXPECT_NE(0, std::memcmp(prod, kX509ProductionRoot, kX509ProductionRootLength < len ? kX509ProductionRootLength : len));
}
