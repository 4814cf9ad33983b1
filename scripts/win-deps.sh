#!/usr/bin/env bash
# Builds the static libraries the Windows tree links, cross-compiled with mingw-w64 (posix
# threads) from Debian's own source packages, into one prefix:
#   scripts/win-deps.sh [PREFIX]     (default ~/.cache/vantrelo/win-deps/prefix)
# Debian ships none of them prebuilt for mingw-w64. The prefix lives in the user's cache
# folder, outside any checkout, so that a fresh clone finds it built, as ccache's objects. Sources come through a private apt state
# (its own source list and package lists under the cache folder) whose deb-src entries mirror
# the machine's deb entries, so the machine's apt setup is left as it is. Each package is
# built once per source version and toolchain: a second run with nothing new is quick.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrelo/win-deps/prefix}")
cache=$(dirname "$prefix")
host=x86_64-w64-mingw32
toolchain="$here/cmake/mingw-w64.cmake"
jobs=${VT_JOBS:-2}
packages=(googletest libsodium opus fmtlib nlohmann-json3 cli11 curl portaudio19 ffmpeg fftw3 imgui brotli)

mkdir -p "$prefix" "$cache/apt/lists/partial" "$cache/apt/sources" "$cache/src" "$prefix/.stamps"
# One run at a time per prefix: checkouts side by side share it.
exec 8>"$cache/lock"
flock 8

# deb-src twins of every deb entry: deb822 files and one-line lists alike.
src_list="$cache/apt/sources/deb-src.sources"
: >"$src_list.new"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       { n = split($0, line, "\n"); keep = 0; out = ""
         for (i = 1; i <= n; i++) {
           if (line[i] ~ /^Types:/) { keep = (line[i] " ") ~ /[: ]deb[ ]/; line[i] = "Types: deb-src" }
           out = out line[i] "\n"
         }
         if (keep) printf "%s\n", out }' "$f" >>"$src_list.new"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$cache/apt/sources/deb-src.list.new"
done
[ -f "$cache/apt/sources/deb-src.list.new" ] && mv "$cache/apt/sources/deb-src.list.new" "$cache/apt/sources/deb-src.list"
mv "$src_list.new" "$src_list"

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$cache/apt/sources"
  -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
)
mkdir -p "$cache/apt/cache/archives/partial"
# The package lists are fetched again when the entries change, or after a day.
stamp_lists="$cache/apt/lists/.fetched"
entries=$(cat "$cache"/apt/sources/* | sha256sum)
if [ ! -f "$stamp_lists" ] || [ "$(cat "$stamp_lists")" != "$entries" ] ||
   [ -n "$(find "$stamp_lists" -mmin +1440)" ]; then
  apt-get "${apt_opts[@]}" update -qq
  echo "$entries" >"$stamp_lists"
fi

recipe_id() {  # package: the compiler, the toolchain file and the package's build recipe
  { "$host-g++-posix" --version | head -1; sha256sum <"$toolchain"; echo "$CFLAGS"
    declare -f "build_${1//-/_}" autotools; } | sha256sum | cut -c1-12
}

src_version() {  # package: the newest source version the lists offer
  # awk reads to the end: leaving early would fail apt-cache (a broken pipe) on long answers.
  apt-cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ && v == "" { v = $2 } END { print v }'
}

fetch() {  # package version: downloads the source once, unpacks it afresh; prints its folder
  # Runs in a command substitution, where errexit does not apply: each step is checked, so a
  # download cut short is neither marked fetched nor built half unpacked.
  local pkg=$1 ver=$2 dir="$cache/src/$1_$2"
  if [ ! -f "$dir/.fetched" ]; then
    rm -rf "$dir"; mkdir -p "$dir" || return 1
    (cd "$dir" && apt-get "${apt_opts[@]}" source -qq --download-only "$pkg=$ver" >/dev/null) || return 1
    touch "$dir/.fetched"
  fi
  rm -rf "$dir/tree"
  (cd "$dir" && dpkg-source -x --no-check ./*.dsc tree >/dev/null) || return 1
  echo "$dir/tree"
}

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
# No fortify where a package leaves it to us: mingw-w64 then needs libssp at every link. opus
# turns it on itself, so the Windows tree links libssp after it.
export CFLAGS="-O2 -U_FORTIFY_SOURCE" CXXFLAGS="-O2 -U_FORTIFY_SOURCE"

# Each recipe's output goes to the package's log, shown when it fails; a recipe chains its
# steps with && (it runs where errexit does not apply).
build_googletest() {  # source
  cmake -S "$1" -B "$1/_win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF &&
    cmake --build "$1/_win" -j "$jobs" && cmake --install "$1/_win"
}

autotools() {  # source, configure args...
  local src=$1; shift
  (cd "$src" && { [ -x configure ] || autoreconf -fi; } &&
     ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static "$@" &&
     make -j "$jobs" && make install)
}

# libsodium's Debian source is bootstrapped with autotools first.
build_libsodium() { (cd "$1" && autoreconf -fi) && autotools "$1"; }
build_opus() { autotools "$1" --enable-custom-modes --disable-doc --disable-extra-programs; }

cmake_package() {  # source, cmake args...: a static build installed into the prefix
  local src=$1; shift
  cmake -S "$src" -B "$src/_win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
    cmake --build "$src/_win" -j "$jobs" && cmake --install "$src/_win"
}

build_fmtlib() { cmake_package "$1" -DFMT_TEST=OFF -DFMT_DOC=OFF; }
build_nlohmann_json3() { cmake_package "$1" -DJSON_BuildTests=OFF; }
build_cli11() {
  cmake_package "$1" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
}
# The library alone, HTTP and HTTPS through Windows' own TLS (Schannel) and nothing else
# outside the system, built by curl's own makefile for MinGW: its settings for Windows come
# from lib/config-win32.h, so there is no configure step, which took longer than the
# compiling. The Windows tree names the system libraries a static link needs.
build_curl() {
  rm -rf "$prefix/lib/cmake/CURL" "$prefix/lib/pkgconfig/libcurl.pc" "$prefix/include/curl" &&
    mkdir -p "$1/lib/$host" "$prefix/include/curl" "$prefix/lib" &&
    make -C "$1/lib" -f Makefile.mk -j "$jobs" libcurl.a CFG=-schannel-sspi-ipv6 \
      CFLAGS="$CFLAGS -DHTTP_ONLY -DCURL_STATICLIB" &&
    cp "$1"/include/curl/*.h "$prefix/include/curl/" && cp "$1/lib/libcurl.a" "$prefix/lib/"
}
# WASAPI, WMME and WDM-KS; DirectSound does not link with mingw-w64's headers and the ASIO
# SDK is not available. The source carries copies of system headers for old MinGW: those that
# mingw-w64 now ships complete clash with it and go, and the WASAPI host includes the system's
# own as it does for Microsoft's compiler (lower-case names, the device keys from their own
# header). WDM-KS keeps the copied kernel-streaming headers (mingw-w64's lack its WaveRT types).
build_portaudio19() {
  local copies="$1/src/hostapi/wasapi/mingw-include"
  (cd "$copies" && rm -f audioclient.h devicetopology.h endpointvolume.h functiondiscoverykeys.h \
     mmdeviceapi.h propkeydef.h propsys.h rpcsal.h sal.h structuredquery.h) &&
    sed -i -e 's/#if defined(_MSC_VER) && (_MSC_VER >= 1400)/& || defined(__MINGW64_VERSION_MAJOR)/' \
      -e 's/<Avrt.h>/<avrt.h>/' -e 's/<Audioclient.h>/<audioclient.h>/' \
      -e '0,/#include <functiondiscoverykeys.h>/s//#include <functiondiscoverykeys_devpkey.h>/' \
      "$1/src/hostapi/wasapi/pa_win_wasapi.c" &&
    autotools "$1" --with-winapi=wmme,wasapi,wdmks
}

# The backing track's reader: the containers and codecs its file dialog offers (WAV, AIFF,
# MP3, MP4/M4A with AAC or ALAC, ADTS AAC, FLAC, Ogg with Vorbis, Opus or FLAC) and nothing
# else. The file is read from memory through custom I/O, so no protocol; no programs,
# network, devices, filters, hardware decoders or outside libraries; no threads, as the
# reader decodes on one. The hand-written x86 assembly would need nasm, and these decoders
# are quick without it.
build_ffmpeg() {
  local pcm=pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be
  pcm=$pcm,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw
  (cd "$1" && ./configure --prefix="$prefix" --enable-cross-compile --target-os=mingw32 \
     --arch=x86_64 --cross-prefix="$host-" --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config \
     --enable-static --disable-shared --disable-debug --disable-doc --disable-programs \
     --disable-network --disable-autodetect --disable-everything --disable-pthreads \
     --disable-w32threads --disable-x86asm --disable-avdevice --disable-avfilter \
     --disable-swscale --disable-postproc --enable-swresample \
     --enable-demuxer=wav,aiff,mp3,mov,aac,flac,ogg \
     --enable-decoder="$pcm",mp3float,mp2float,mp1float,aac,alac,flac,vorbis,opus \
     --enable-parser=mpegaudio,aac,flac,vorbis,opus &&
     make -j "$jobs" && make install)
}
# The resampler's transforms: single precision, no Fortran, no threads (the plans are run
# by one thread at a time), SSE2 codelets (every x86-64 has it), its own aligned allocator
# (it knows none of mingw-w64's). Only the library, its header and its pkg-config file: the
# test and benchmark programs are not built. No dependency tracking: a one-off build needs
# none, and setting it up for FFTW's many files takes minutes.
build_fftw3() {
  (cd "$1" && ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
     --enable-float --enable-sse2 --with-our-malloc --disable-fortran --disable-threads \
     --disable-openmp --disable-doc --disable-dependency-tracking &&
     sed -i '/^SUBDIRS = /{:a;/\\$/{N;ba};s/.*/SUBDIRS = support kernel simd-support dft rdft reodft api/}' Makefile &&
     make -j "$jobs" && make install)
}

# Dear ImGui for the DAW plug-in's editor: the core, with the font rasteriser and rectangle
# packer the source carries, and the two back-ends the Windows editor draws through (Win32
# windows, OpenGL 3). The source has no build of its own for MinGW, so the seven files are
# compiled here, a few at a time.
build_imgui() {
  local obj="$1/_win" backends="$prefix/include/imgui/backends"
  rm -rf "$prefix/include/imgui" "$prefix/lib/libimgui.a" && mkdir -p "$obj" "$backends" "$prefix/lib" &&
    printf '%s\n' imgui imgui_draw imgui_tables imgui_widgets imgui_demo backends/imgui_impl_win32 \
      backends/imgui_impl_opengl3 |
    xargs -P "$jobs" -I{} sh -c '"$0" $1 -I"$2" -c "$2/{}.cpp" -o "$3/$(basename {}).o"' "$CXX" "$CXXFLAGS" "$1" "$obj" &&
    "$AR" rcs "$prefix/lib/libimgui.a" "$obj"/*.o &&
    cp "$1"/*.h "$prefix/include/imgui/" &&
    cp "$1"/backends/imgui_impl_win32.h "$1"/backends/imgui_impl_opengl3*.h "$backends/"
}

# The page's files are stored brotli-compressed in the desktop application and decompressed
# when served: the decoder and its common part, static, without the command-line tool.
build_brotli() {
  cmake_package "$1" -DBROTLI_DISABLE_TESTS=ON -DBROTLI_BUNDLED_MODE=OFF
}

build_one() {  # package version stamp: fetches and builds it, in the background of the loop below
  local pkg=$1 ver=$2 stamp=$3 started=$SECONDS src log="$cache/log/$1.log"
  src=$(fetch "$pkg" "$ver") || { echo "win-deps: fetching $pkg $ver failed"; return 1; }
  rm -f "$prefix/.stamps/${pkg}_"*
  if ! "build_${pkg//-/_}" "$src" >"$log" 2>&1; then
    tail -n 40 "$log"; echo "win-deps: building $pkg failed (all of it in $log)"; return 1
  fi
  touch "$stamp"
  echo "win-deps: $pkg done in $((SECONDS - started)) s"
}

# The packages are independent of each other and much of each build is a configure script
# that runs one check at a time, so two of them build at once.
mkdir -p "$cache/log"
running=0 failed=0 versions=()
for pkg in "${packages[@]}"; do
  ver=$(src_version "$pkg")
  [ -n "$ver" ] || { echo "win-deps: no source package $pkg"; exit 1; }
  versions+=("$pkg $ver")
  stamp="$prefix/.stamps/${pkg}_${ver}_$(recipe_id "$pkg")"
  [ -f "$stamp" ] && continue
  if [ "$running" -ge 2 ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  [ "$failed" = 0 ] || break
  echo "win-deps: building $pkg $ver"
  build_one "$pkg" "$ver" "$stamp" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" = 0 ] || exit 1

# Asio is used header-only, from Boost's headers. They are the ones the Linux tree compiles
# with, Debian's libboost1.81-dev (plain upstream headers, none generated for the machine),
# copied into the prefix rather than built from the much larger boost1.81 source package.
boost_ver=$(dpkg-query -W -f='${Version}' libboost1.81-dev)
stamp="$prefix/.stamps/boost-headers_$boost_ver"
if [ ! -f "$stamp" ]; then
  started=$SECONDS
  rm -rf "$prefix/include/boost" "$prefix/.stamps/boost-headers_"*
  cp -a /usr/include/boost "$prefix/include/boost"
  touch "$stamp"
  echo "win-deps: boost headers $boost_ver copied in $((SECONDS - started)) s"
fi

# The WebView2 SDK (its headers and its x64 loader) for the desktop application, from NuGet
# through its ordinary client: a restore of our own small project, which pins one version,
# into a packages folder beside the prefix (webview2/packages; the Windows tree finds it there).
# Its files are checked against the digests the repository records; the client is needed only
# while the folder lacks them.
webview2_src="$here/scripts/webview2"
webview2_version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([^]]*\)\]".*/\1/p' \
  "$webview2_src/webview2-sdk.csproj")
[ -n "$webview2_version" ] || { echo "win-deps: no pinned WebView2 SDK version in $webview2_src/webview2-sdk.csproj"; exit 1; }
webview2_dir="$cache/webview2/packages/microsoft.web.webview2/$webview2_version"
webview2_ok() { [ -d "$webview2_dir" ] && (cd "$webview2_dir" && sha256sum --quiet -c "$webview2_src/webview2-sdk.sha256") >/dev/null 2>&1; }
if ! webview2_ok; then
  started=$SECONDS
  if ! command -v dotnet >/dev/null; then
    echo "win-deps: the WebView2 SDK comes from NuGet through the .NET SDK's client (dotnet), which this machine lacks"
    exit 1
  fi
  rm -rf "$webview2_dir" "$cache/webview2/restore"
  mkdir -p "$cache/webview2/restore"
  cp "$webview2_src/webview2-sdk.csproj" "$cache/webview2/restore/"
  if ! DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
       dotnet restore "$cache/webview2/restore/webview2-sdk.csproj" --packages "$cache/webview2/packages" \
       >"$cache/log/webview2.log" 2>&1; then
    cat "$cache/log/webview2.log"; echo "win-deps: restoring the WebView2 SDK $webview2_version failed"; exit 1
  fi
  if ! (cd "$webview2_dir" && sha256sum -c "$webview2_src/webview2-sdk.sha256"); then
    echo "win-deps: the WebView2 SDK $webview2_version's files are not the ones recorded in scripts/webview2/webview2-sdk.sha256"
    exit 1
  fi
  echo "win-deps: WebView2 SDK $webview2_version restored and checked in $((SECONDS - started)) s"
fi

# What the prefix holds, kept in it (versions.txt) and shown on every run: the Debian source
# versions of the packages, the Boost headers' package version.
{
  printf '%s\n' "${versions[@]}"
  echo "libboost1.81-dev $boost_ver"
  echo "Microsoft.Web.WebView2 $webview2_version (NuGet)"
} >"$prefix/versions.txt.new"
mv "$prefix/versions.txt.new" "$prefix/versions.txt"
echo "win-deps: $prefix holds $(paste -sd, "$prefix/versions.txt" | sed 's/,/, /g')"
