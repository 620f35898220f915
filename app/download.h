/*
 * The package download: one signed GetObject of the announced package from
 * the object store of the settings' language, handed to the install step.
 *
 * DownloadPackage runs at most once per process, on the worker thread, while
 * `phase` is UpdateAvailable with an object key, between the client's
 * initialisation and its teardown. Its whole outcome is left in UpdateState:
 *   - installed: downloadedBytes counts up while the body is assembled,
 *     packageSize is the package size, the installed version in the settings
 *     block becomes the announced one, `phase` becomes Finished, the
 *     completion text is shown, and last expectedBytes = downloadedBytes
 *     (which completes the progress bar);
 *   - anything else (no answer, an answer outside 2xx, an empty body, a
 *     package that does not install): the failure text of the language,
 *     `phase` stays UpdateAvailable, downloadedBytes is 0, and Quorvel.exe,
 *     prev and the installed version stay as they were.
 * There is no retry.
 */
#pragma once

// Fetches and installs the package named by updateState.objectKey.
void DownloadPackage();
