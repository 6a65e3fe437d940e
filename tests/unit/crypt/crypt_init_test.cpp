// The start-up of the cipher settings: a warning for every built-in key or
// table in use (and the empty RC4 key), none for settings given or ciphers
// off, and no key material in the log.
#include "crypt_fixture.h"

#include <cstring>

using namespace cryptfix;

namespace {

class crypt_startup : public cryptfix::crypt_store {
protected:
    void all_on()
    {
        gi_fast_crypt = 1;
        gi_rc4_crypt = 1;
        gi_et263_crypt = 1;
        gi_vos_crypt = 1;
        gi_avs_crypt = 1;
        gi_n2c_crypt = 1;
        gi_ecm_crypt = 1;
    }
};

TEST_F(crypt_startup, every_built_in_default_in_use_is_warned)
{
    all_on();
    std::string log = log_of([] { EXPECT_EQ(crypt_init(), 0); });
    for (const char *warning : {"fast-crypt: the built-in key is in use",
                                "rc4-crypt: rc4-key is empty",
                                "avs-crypt: the built-in scramble table is in use",
                                "n2c-crypt: the built-in permutation is in use",
                                "ecm-crypt: the built-in key text is in use"}) {
        EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
    }
    EXPECT_EQ(log.find("kestralondew"), std::string::npos) << log;
    EXPECT_EQ(log.find("27391"), std::string::npos) << log;
}

TEST_F(crypt_startup, settings_given_are_taken_silently_and_never_shown)
{
    all_on();
    gs_rc4_key = "rc4-start-up-key";
    std::string map(256, '\0');
    for (int b = 0; b < 256; b++)
        map[(size_t)b] = (char)(b ^ 0x5A);
    std::string table = random_bytes(AVS_TABLE_SIZE, 71);
    store(FAST_CRYPT_KEY_SETTING, "305419896,2271560481,1,2");
    store(AVS_CRYPT_TABLE_SETTING, hex(table));
    store(N2C_CRYPT_MAP_SETTING, hex(map));
    store(ECM_CRYPT_KEY_SETTING, "ecm-start-up-key");
    std::string log = log_of([] { EXPECT_EQ(crypt_init(), 0); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(fast_crypt_key[0], 305419896u);
    EXPECT_EQ(memcmp(Secret_Data, table.data(), AVS_TABLE_SIZE), 0);
    EXPECT_EQ(EncodeMapTable[0], 0x5A);
}

TEST_F(crypt_startup, ciphers_off_read_nothing_and_warn_nothing)
{
    std::string log = log_of([] { EXPECT_EQ(crypt_init(), 0); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(MapSize, 0);
}

} // namespace
