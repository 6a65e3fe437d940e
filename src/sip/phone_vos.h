// phone_vos: the account side of the VOS cipher: the password of the
// contact a packet names by its number. The cipher itself belongs to
// src/crypt, which reaches this search through the lookup the start-up
// registers (vos_set_passwd_lookup).
#ifndef GW_SIP_PHONE_VOS_H
#define GW_SIP_PHONE_VOS_H

// The password of the contact numbered `id` in the first group of `phone`
// (a struct phone) that has an account with that number; null after "no
// group matched!" or "no alias matched!". The password is never logged.
const char *phone_vos_passwd(void *phone, const char *id);

#endif
