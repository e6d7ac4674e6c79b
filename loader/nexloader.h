// The functions of libnexloader.so: open cache frames as INex objects, release them, start
// and stop the format plug-ins, manage the thread manager the library's parallel jobs run
// on, and build and take apart channel-mapping strings.
//
// The functions have C++ linkage: their names are decorated by their signatures (the two
// forms of initalizeNexaLoader coexist), and they never change. None of them throws.
//
// Calling order: initalizeNexaLoader once, then any number of pairs of an open function and
// deleteINex, then finalizeNexaLoader (and destroyDefaultThreadManager for a manager that
// createDefaultThreadManager made). Frames and groups are read through INex.h and
// ICirrexPrtGroup.h.
#ifndef NEXLOADER_NEXLOADER_H
#define NEXLOADER_NEXLOADER_H

#include "ICirrexPrtGroup.h"
#include "INex.h"
#include "ThreadManager.h"

#include <cstdint>

#if defined(NEXLOADER_BUILDING_LIBRARY)
#define NEXLOADER_API __attribute__((visibility("default")))
#else
#define NEXLOADER_API
#endif

/// 0x31400.
NEXLOADER_API uint32_t CirrexSDKGetVersionNumber();

/// Loads the format plug-ins ("f3dbridge" and "vdbbridge") from the first of the directories
/// pluginDirs (separated by ';') that holds <base>_<pluginSuffix>.so. Returns bit 0 when the
/// Field3D plug-in is ready, bit 1 when the VDB plug-in is. reserved has no effect.
NEXLOADER_API int initalizeNexaLoader(const char* pluginDirs, const char* pluginSuffix, int reserved);
/// As above; when a plug-in is ready and manager is not null, the library's parallel jobs
/// run on manager and every ready plug-in is handed it. Returns 0 when no plug-in is ready
/// or a plug-in refused the manager, else the plug-in bits. Without any plug-in the manager
/// is not used and the library's jobs run on the calling thread.
NEXLOADER_API int initalizeNexaLoader(const char* pluginDirs, const char* pluginSuffix, int reserved,
                                      ZUtils::ThreadManager* manager);
/// Stops using the thread manager and takes it back from the plug-ins (which stay loaded).
NEXLOADER_API void finalizeNexaLoader();

/// A new thread manager for this machine; null when it cannot be made.
NEXLOADER_API ZUtils::ThreadManager* createDefaultThreadManager();
/// Destroys a manager from createDefaultThreadManager; null is ignored.
NEXLOADER_API void destroyDefaultThreadManager(ZUtils::ThreadManager* manager);

/// Opens the frame file path (.nex, .vdb or .f3d; no frame placeholders) with the default
/// channel mapping of its kind. The same unchanged file opened again with the same mapping
/// gives the same object. Null on any failure.
NEXLOADER_API INex* newINex(const char* path);
/// As newINex, reading at most maxVoxels voxels per VDB channel (-1: no limit) or, with
/// headerOnly, only resolution, transform and which channels exist. Such frames are never
/// shared.
NEXLOADER_API INex* newINexMaxVox(const char* path, int64_t maxVoxels, bool headerOnly);
/// As newINex with a channel-mapping string ("2,density;4,vel(x);"): which name in a foreign
/// file feeds which channel.
NEXLOADER_API INex* newINexWithChannelsMapping(const char* path, const char* mapping);
/// Both of the above.
NEXLOADER_API INex* newINexWithChannelsMappingMaxVox(const char* path, const char* mapping, int64_t maxVoxels,
                                                     bool headerOnly);
/// Releases a frame from one of the open functions (once per open); null and pointers that
/// did not come from them are ignored. Use this, not delete: a frame may be shared.
NEXLOADER_API void deleteINex(INex* frame);

// Channel-mapping strings. Caller buffers: with bufferSize > 0 the result is copied up to its
// end or bufferSize - 1 characters and terminated; the result is 1 when it fitted whole,
// 0 when it was cut or bufferSize <= 0.

/// Composes the mapping string of count pairs (channels[i], names[i]) into buffer.
NEXLOADER_API int nexComposeChannelMappingsString(char* buffer, int bufferSize, int* channels, const char** names,
                                                  int count);
/// Entry index (from 0) of text: its channel to channelOut, its name to nameBuffer; -1 when
/// there is no such entry.
NEXLOADER_API int nexDecomposeChannelMappingsString(int* channelOut, char* nameBuffer, int nameBufferSize,
                                                    const char* text, int index);
/// The default mapping string for the files of a frame-file pattern.
NEXLOADER_API int nexGenerateDefaultChannelMappings(char* buffer, int bufferSize, const char* pattern);
/// Channel name index (from 0) found in the VDB or Field3D files of pattern; isVectorOut
/// receives 1 for one component of a vector grid. -1 when there is no such name.
NEXLOADER_API int nexGet3rdPartyChannelName(char* nameBuffer, int nameBufferSize, int* isVectorOut,
                                            const char* pattern, int index);

#endif
