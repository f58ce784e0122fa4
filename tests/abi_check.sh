#!/bin/sh
# Checks of the module's binary interface, read from the file with readelf.
#
#   abi_check.sh exports  READELF MODULE         exported names, needed libraries
#   abi_check.sh elf-arm  READELF MODULE         32-bit ARM, EABI5, hard-float
#   abi_check.sh hardened READELF MODULE         stack protector, fortified calls
#   abi_check.sh versions READELF BINARY LISTS [module|tool]
#                                                 imports against an old C library
#
# Each prints what is wrong and exits 1, or exits 0.
set -u

if [ $# -lt 3 ]; then
    echo "usage: $0 exports|elf-arm|hardened|versions READELF MODULE [LISTS [module|tool]]" >&2
    exit 2
fi
CHECK=$1 READELF=$2 MODULE=$3
LISTS=${4:-} KIND=${5:-module}
[ -f "$MODULE" ] || { echo "no module at $MODULE" >&2; exit 2; }

# "U|D name version" per line, for imports (U) and definitions (D);
# definitions get the version "-", imports without a version "Base". Local
# section symbols are left out.
dynsyms() {
    "$READELF" -W --dyn-syms "$1" | awk '
        $1 ~ /^[0-9]+:$/ && NF >= 8 && $5 != "LOCAL" {
            name = $8; ver = ($7 == "UND") ? "Base" : "-"
            if ((i = index(name, "@")) > 0) {
                v = substr(name, i); name = substr(name, 1, i - 1)
                sub(/^@+/, "", v)
                if ($7 == "UND") ver = v
            }
            print ($7 == "UND" ? "U" : "D"), name, ver
        }'
}

# Runs a filter and prints its findings in order; keeps its status.
sorted() {
    out=$("$@")
    rc=$?
    [ -z "$out" ] || printf '%s\n' "$out" | LC_ALL=C sort
    return $rc
}

check_exports() {
    syms=$(dynsyms "$MODULE") || exit 2
    needed=$("$READELF" -d "$MODULE" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    printf '%s\n' "$syms" | sorted awk -v needed="$needed" '
        function mangled(s) { return length(s) s }
        BEGIN {
            # The exported surface: the entry points and error cells by
            # their plain names, the classes and interfaces with their
            # members, vtables and typeinfo, the shim functions.
            split("DllType DllNote DllVersion GetSerManager FreeSerManager", fns, " ")
            for (i in fns) { plain[fns[i]] = 1; required[fns[i]] = "entry point " fns[i] }
            plain["_lastError"] = 1; required["_lastError"] = "error cell _lastError"
            plain["_lastWSA"] = 1; required["_lastWSA"] = "error cell _lastWSA"
            split("CSerBase CSerCom CSerNet CSerDio CSerUsb CSerManager", poly, " ")
            for (i in poly) {
                c = mangled(poly[i])
                required["_ZTV" c] = "vtable of " poly[i]
                required["_ZTI" c] = "typeinfo of " poly[i]
            }
            split("CSerBase CSerCom CSerNet CSerDio CSerUsb CSerManager CSocketHandle SockAddrIn ISerBase ISerManager", cls, " ")
            for (i in cls) klass[mangled(cls[i])] = cls[i]
            split("CSerBase CSerCom CSerNet CSerDio CSerUsb CSerManager CSocketHandle SockAddrIn", own, " ")
            for (i in own) members[own[i]] = 0
            split("SetLastError GetLastError WSASetLastError WSAGetLastError StringCbCopyA StringCbLengthA StringCbPrintfA InterlockedExchange closesocket", shim, " ")
            for (i in shim) shims[shim[i]] = 1
            # Defined by the linker in every shared object.
            split("_init _fini _edata _end __bss_start __bss_start__ __bss_end__ _bss_end__ __end__", ld, " ")
            for (i in ld) linker[ld[i]] = 1
            bad = 0
        }
        # The name of a free function _Z<len><name><parameters>; "" for others.
        function freefn(s,    rest, n) {
            if (s !~ /^_Z[0-9]/) return ""
            rest = substr(s, 3); n = rest; sub(/[^0-9].*$/, "", n)
            return substr(rest, length(n) + 1, n)
        }
        # The class a mangled name belongs to: _ZN[K]<len><class>... or
        # _ZT[VIS]<len><class>; "" for anything else.
        function owner(s,    rest, n) {
            if (s ~ /^_ZNK?[0-9]/) { rest = s; sub(/^_ZNK?/, "", rest) }
            else if (s ~ /^_ZT[VIS][0-9]/) rest = substr(s, 5)
            else return ""
            n = rest; sub(/[^0-9].*$/, "", n)
            return substr(rest, 1, length(n) + n)
        }
        $1 == "D" {
            name = $2; seen[name] = 1
            if (name in plain || freefn(name) in shims || name in linker) next
            c = owner(name)
            if (c != "" && c in klass) {
                if (name ~ /^_ZN/) members[klass[c]]++
                next
            }
            why = (name ~ /^_ZNK?2tq/) ? " (internal helper of namespace tq)" : \
                  (name ~ /^_ZNK?St|^_ZNK?9__gnu_cxx/) ? " (instance of a standard library template)" : ""
            printf "exported but not part of the interface%s: %s\n", why, name
            bad = 1
        }
        END {
            for (s in required) if (!(s in seen)) { printf "missing export: %s (%s)\n", required[s], s; bad = 1 }
            for (c in members) if (members[c] == 0) { printf "missing export: no member of %s\n", c; bad = 1 }
            n = split(needed, libs, "\n")
            for (i = 1; i <= n; i++) {
                if (libs[i] ~ /^libpthread\./) {
                    printf "needed library %s: the host supplies the spin-lock functions\n", libs[i]; bad = 1
                } else if (libs[i] !~ /^(libc\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libm\.so\.6|ld-linux-armhf\.so\.3)$/) {
                    printf "unexpected needed library %s\n", libs[i]; bad = 1
                }
            }
            exit bad
        }'
}

check_elf_arm() {
    header=$("$READELF" -h "$MODULE") || exit 2
    attrs=$("$READELF" -A "$MODULE") || exit 2
    bad=0
    expect() {
        if ! printf '%s\n' "$1" | grep -q -- "$2"; then
            echo "$3: expected \"$2\""
            bad=1
        fi
    }
    expect "$header" 'Class:[[:space:]]*ELF32$' "ELF class"
    expect "$header" 'Machine:[[:space:]]*ARM$' "machine"
    expect "$header" 'Flags:.*Version5 EABI' "EABI version"
    expect "$header" 'Flags:.*hard-float ABI' "float ABI flag"
    expect "$attrs" 'Tag_ABI_VFP_args: VFP registers' "float arguments"
    [ $bad -eq 0 ] || { printf '%s\n%s\n' "$header" "$attrs" | grep -E 'Class|Machine|Flags|Tag_ABI_VFP'; }
    exit $bad
}

# What the hardening flags leave in a binary: the protector's failure call
# (and on ARM its canary, the loader's global) from -fstack-protector-strong,
# and __*_chk calls from _FORTIFY_SOURCE.
check_hardened() {
    imports=$(dynsyms "$MODULE" | awk '$1 == "U" { print $2 }') || exit 2
    header=$("$READELF" -h "$MODULE") || exit 2
    bad=0
    want() {
        if ! printf '%s\n' "$imports" | grep -Eq "^($1)\$"; then
            echo "$2: no import $1"
            bad=1
        fi
    }
    want __stack_chk_fail "stack protector"
    if printf '%s\n' "$header" | grep -q 'Machine:[[:space:]]*ARM$'; then
        want __stack_chk_guard "stack protector's canary"
    fi
    want '__[a-z0-9_]+_chk' "fortified calls"
    exit $bad
}

# Every import of the binary against the ABI lists of the oldest C library
# it must load on ("VERSION SYMBOL" a line, one file per library): a
# versioned import loads there only if a library the host has loaded
# defines the symbol at exactly that version. libc.so.6 and the dynamic
# loader are always loaded (the loader defines the stack protector's canary
# on ARM); libpthread only for pthread_* (hosts link -pthread); libdl only
# for a program that names it as needed. The C++ runtime's versions only
# grow, so for it the newest version of each family is the limit.
#
# The old libraries; the list of libNAME is libNAME.so.symbols, the
# loader's has its file name.
OLD_LIBS="libc ld-linux-armhf.so.3 libpthread librt libdl"
list_of() {
    case $1 in
        *.so.*) echo "$LISTS/$1.symbols" ;;
        *) echo "$LISTS/$1.so.symbols" ;;
    esac
}

check_versions() {
    [ -n "$LISTS" ] || { echo "usage: $0 versions READELF BINARY LISTS [module|tool]" >&2; exit 2; }
    for lib in $OLD_LIBS; do
        [ -f "$(list_of "$lib")" ] || {
            echo "no ABI list $(list_of "$lib") (set TQSER_ABI_LISTS to the folder of the old C library's lists)" >&2
            exit 2
        }
    done
    imports=$(dynsyms "$MODULE" | awk '$1 == "U"') || exit 2
    needed=$("$READELF" -d "$MODULE" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    {
        printf '%s\n' "$imports"
        for lib in $OLD_LIBS; do
            awk -v lib="$lib" 'NF == 2 { print "L", lib, $2, $1 }' "$(list_of "$lib")"
        done
    } | sorted awk -v kind="$KIND" -v needed=" $needed " -v libs_all="$OLD_LIBS" '
        BEGIN {
            limit["GLIBCXX"] = "3.4.21"; limit["CXXABI"] = "1.3.9"
            limit["CXXABI_ARM"] = "1.3.3"; limit["CXXABI_TM"] = "1"; limit["GCC"] = "4.7.0"
            bad = 0
        }
        # -1, 0, 1 as dotted version a is older, equal, newer than b.
        function vcmp(a, b,    x, y, n, m, i, p, q) {
            n = split(a, x, "."); m = split(b, y, ".")
            for (i = 1; i <= (n > m ? n : m); i++) {
                p = (i <= n) ? x[i] + 0 : 0; q = (i <= m) ? y[i] + 0 : 0
                if (p != q) return p < q ? -1 : 1
            }
            return 0
        }
        function family(v,    f) { f = v; sub(/_[0-9][0-9.]*$/, "", f); return f }
        function number(v,    n) { n = v; sub(/^.*_/, "", n); return n }
        # Which old library may supply the symbol to this binary.
        function allowed(lib, s) {
            if (lib == "libc" || lib == "ld-linux-armhf.so.3") return 1
            if (lib == "libpthread") return s ~ /^pthread_/
            if (lib == "libdl") return kind == "tool" && index(needed, " libdl.so.2 ")
            return 0
        }
        $1 == "U" { imp[$2] = $3; next }
        $1 == "L" {
            def[$2, $3, $4] = 1
            has[$3] = has[$3] (has[$3] == "" ? "" : ", ") $2 " " $4
            next
        }
        END {
            for (s in imp) {
                v = imp[s]
                if (v == "Base") continue
                f = family(v)
                if (f == "GLIBC") {
                    ok = 0
                    for (i = split(libs_all, libs, " "); i > 0; i--)
                        if (((libs[i], s, v) in def) && allowed(libs[i], s)) ok = 1
                    if (ok) continue
                    printf "%s@%s: not defined at that version by the old C library (it has: %s)\n", \
                        s, v, (s in has) ? has[s] : "nothing of that name"
                    bad = 1
                } else if (!(f in limit)) {
                    printf "%s@%s: version of an unknown runtime\n", s, v; bad = 1
                } else if (vcmp(number(v), limit[f]) > 0) {
                    printf "%s@%s: newer than %s_%s\n", s, v, f, limit[f]; bad = 1
                }
            }
            exit bad
        }'
}

case $CHECK in
    exports) check_exports ;;
    elf-arm) check_elf_arm ;;
    hardened) check_hardened ;;
    versions) check_versions ;;
    *) echo "unknown check $CHECK" >&2; exit 2 ;;
esac
