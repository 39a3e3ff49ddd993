// Brings the engine's eleven model files up to date at start-up and loads
// them. The files live in the user model folder (the roaming data folder's
// Pemu10/), with installed copies in DataFiles/. The update tells the lesson
// server which versions the user folder holds, downloads what it offers,
// checks each download in a scratch classifier and only then puts it in
// place and loads it into the engine; every failure keeps, and loads, the
// file that was there.
//
//   UpdateEngineModels(userModelFolder, installedDataFolder);  // start-up, once
//
// Safety: the server must be https, and so must every model URL it offers;
// its answer must carry the checksum that the server and the program derive
// from the request's key (key × factor + offset modulo 2^32, factor and
// offset being settings); a download stops at the size the answer gives.
// Files are written through a temporary file and a rename, so no reader ever
// sees a torn model, and the engine's classifiers hold a model throughout:
// grading may run beside the update. Without a user folder the installed
// files are loaded and nothing is updated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/ModelFileType.h"

inline constexpr std::string_view kModelUpdatePathKey = "modelUpdatePath";
inline constexpr std::string_view kModelChecksumFactorKey = "modelUpdateChecksumFactor";
inline constexpr std::string_view kModelChecksumOffsetKey = "modelUpdateChecksumOffset";
inline constexpr std::string_view kModelUpdateTimeoutKey = "modelUpdateTimeoutMs";

inline constexpr std::string_view kDefaultModelUpdatePath =
    "/VardaWeb/VardaAgent.asmx/CheckEngineModels";

// The model files in ModelFileType order.
inline constexpr std::array<std::string_view, kNumModelFileTypes> kModelFileNames = {
    "KVFC.mdl", "GXFC.mdl", "PMFC.mdl", "GXTC.mdl", "UGC.mdl",  "KVSM.sm",
    "GXSM.sm",  "PMSM.sm",  "KVPC.mdl", "GXPC.mdl", "PMPC.mdl"};

// The file's name up to its first ".".
std::string_view ModelShortName(int type);
// The ".sm" files are listed, reported and updated but never loaded.
bool IsSmModelFile(int type);

// Folders are wide strings ending in '/'.
void UpdateEngineModels(const std::wstring& userFolder, const std::wstring& dataFolder);
// Copies each model file that the user folder lacks from the data folder.
void CopyMissingModelFiles(const std::wstring& userFolder, const std::wstring& dataFolder);
// "Versions=" and the compact JSON of the request: the key and each file's
// version (its first four bytes, little-endian; 0 when it cannot be read).
std::string BuildModelVersionsBody(const std::wstring& userFolder, int32_t key);
// Posts body to url (https only; an unparsable URL shows the error box) and
// gives the answer's JSON text (ExtractModelReplyText); false when nothing
// usable came back.
bool PostModelRequest(const std::string& url, const std::string& body, std::string& reply);
// Loads every model file of folder into the engine. A file the engine rejects
// is first replaced from fallbackFolder, when one is given and its copy is
// good; the engine's classifier keeps its model when nothing good is found.
void LoadModelFiles(const std::wstring& folder, const std::wstring& fallbackFolder = {});

// The key of the request: the process tag, the process identifier modulo
// 32767 plus 1 (the number IS_ALIVE reports).
int32_t ModelUpdateKey();
int32_t ProcessTagOf(int64_t processId);
// key × factor + offset modulo 2^32; none while the settings lack either.
std::optional<uint32_t> ModelUpdateChecksum(int32_t key);
// The update URL on the lesson server's origin; empty when the lesson server
// is not set.
std::string ModelUpdateUrl();
