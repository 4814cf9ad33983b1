#pragma once
// Upload credentials for the objects of a live broadcast.
//
// Which thread may call what: request_live_upload from the live push's upload thread (any
// ordinary thread; never "api", which it waits for).
#include <cstdint>
#include <expected>

#include "core/rest/api_gen.h"
#include "engine/api/api.h"

namespace vt::api {

// POST /v1/rooms/{id}/live/uploads with {"init":true} for the initialisation segment or
// {"seq":n} for a media segment, run on the push's own worker so that closing the push cancels
// it ("unreachable" "引擎正在結束" then). Blocks; a sign-out meanwhile gives "signed_out".
[[nodiscard]] std::expected<api_gen::LiveUpload, ApiError> request_live_upload(const api_thread::ApiHandle& handle,
                                                                 api_thread::ApiThread& push_worker,
                                                                 std::int64_t room_id,
                                                                 api_gen::LiveUploadRequest body);

}  // namespace vt::api
