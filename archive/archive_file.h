// The archive's own file. It is written under a temporary name in the directory of the file it
// replaces and renamed onto that name only when it is complete, so that a run that fails or is
// interrupted leaves an old archive as it was and no partial file under the archive's name.
#pragma once

// Follows archive_name through symbolic links to the file to replace (a link stays, its target
// is replaced), each only where the kernel would follow it for the user. Ends the run when a
// link may not be followed, when the name is too long for its directory, or when the file
// exists and is not a regular file or is one the user may not replace; otherwise notes its
// identity (never gathered), its permission bits, owner and group (the new archive's).
void check_archive_name();

// From here on every signal whose default action ends the process, but one ignored from the
// start, first removes the temporary file and puts back a terminal the prompt has made raw. The
// faults are then raised again as they were; every other ends the run with status 128 + the
// signal. SIGXFSZ is ignored, so a write past the file-size limit fails as on a full disk.
// Once the archive is in place (finish_archive_file), the caught signals are ignored.
void catch_ending_signals();

// Creates the temporary file beside the file to replace, with the archive's permission bits
// (and the replaced file's owner and group where the user may give them), and starts the
// output stream on it. Ends the run with the reason when it cannot create.
void create_archive_file();

// True for a name of the temporary file's form, '.', anything, ".qarn-" and six characters:
// such a file is another run's unfinished archive (or this one's) and is never gathered.
bool is_temporary_archive_name(const char* name);

// Closes the complete archive (flushed and synced) and renames it onto the file to replace;
// from then on the caught signals are ignored, a pending one dropped, so the run ends with 0.
void finish_archive_file();

// Closes and removes an unfinished archive file; does nothing when there is none (so it is also
// the clean state for tests).
void remove_archive_file();
