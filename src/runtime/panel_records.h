// Bodies of the panel's JSON API that the panel and the command-line client
// both speak.
#pragma once

#include <string>

#include "base/json.h"

namespace quenby {

// The reply to POST /api/invite.
struct InviteReply {
  std::string InviteCode;
  static const json::Table<InviteReply>& JsonTable() {
    static const json::Table<InviteReply> t("InviteReply",
                                            {json::Field("invite_code", &InviteReply::InviteCode)});
    return t;
  }
};

}  // namespace quenby
