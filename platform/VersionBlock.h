// The version block of a program file: a named ELF section that the program's main.cpp places
// once with PRESENDO_VERSION_BLOCK, and that CVersionInfo (platform/VersionInfo.h) reads back
// from the file on disk.
//
// Layout of the section ".presendo_version": NUL-terminated single-byte texts, one after another
//
//   "PresendoVersionBlock/1"\0            magic marker, always first
//   "FileDescription=Presendo Server"\0   entries "<name>=<value>", any number, any order
//   "FileVersion=3.2.0.0"\0
//   ...
//   \0                                    an empty text ends the block
//
// The name of an entry ends at its first '='; a value may hold '=' but no NUL. The section may
// be padded with zero bytes after the end. A program holds one block; when several objects place
// one, the first in the section is read.
#pragma once

#define PRESENDO_VERSION_SECTION ".presendo_version"
#define PRESENDO_VERSION_MAGIC "PresendoVersionBlock/1"

#if defined(__has_attribute)
#if __has_attribute(retain)
#define PRESENDO_VERSION_RETAIN __attribute__((retain))
#endif
#endif
#ifndef PRESENDO_VERSION_RETAIN
#define PRESENDO_VERSION_RETAIN
#endif

// Places the program's version block; every argument is a string literal. ProductVersion is the
// file version. Use once, at namespace scope of the program's main.cpp, followed by a semicolon.
// The array's own terminating NUL is the empty text that ends the block.
#define PRESENDO_VERSION_BLOCK_WITH_BUILD(description, fileVersion, legalCopyright, productName, \
                                          companyName, privateBuild)                             \
    __attribute__((section(PRESENDO_VERSION_SECTION), used))                                     \
    PRESENDO_VERSION_RETAIN const char g_presendoVersionBlock[] = PRESENDO_VERSION_MAGIC         \
        "\0"                                                                                     \
        "FileDescription=" description                                                           \
        "\0"                                                                                     \
        "FileVersion=" fileVersion                                                               \
        "\0"                                                                                     \
        "ProductVersion=" fileVersion                                                            \
        "\0"                                                                                     \
        "LegalCopyright=" legalCopyright                                                         \
        "\0"                                                                                     \
        "ProductName=" productName                                                               \
        "\0"                                                                                     \
        "CompanyName=" companyName                                                               \
        "\0"                                                                                     \
        "PrivateBuild=" privateBuild "\0"

// The same with an empty PrivateBuild.
#define PRESENDO_VERSION_BLOCK(description, fileVersion, legalCopyright, productName, companyName) \
    PRESENDO_VERSION_BLOCK_WITH_BUILD(description, fileVersion, legalCopyright, productName,       \
                                      companyName, "")
