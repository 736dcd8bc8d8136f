# Labels every discovered test by its name, so that a run can pick a tier: ctest -L quick, -L slow,
# -L fuse (mounts the archive through FUSE), -L threads (the ThreadSanitizer run takes these).
# Included by CTest after the discovered tests; TAVIX_TEST_LISTS names their list variables.
cmake_policy(VERSION 3.25)

# More than about two seconds in the plain build (measured with ctest's timings): the
# sanitizer runs may leave these to the plain run.
set(slow_tests
  codec.BlobWriter.StoresWhatPackBlobStoresAtEverySize
  codec.BlobReaderMembers.StreamsOfTheLzipPrograms
  codec.LzipDecoder.StreamsOfEveryLevelAndSizeDecodeAsLzlibDecodesThem
  tools.MountTrustTest.CommitUnderATaskLimitPacksOnTheThreadsItGets
  tools.MountTrustTest.ThreadedReadsOfDifferentFilesAgree
  tools.TavixExtract.TerminationRemovesTheTemporaryFiles
  tools.TavixKeepDamaged.GoodMembersKeptBesideTheEntryNeverOverIt
  tools.TavixKeepDamaged.KeptFromAPipeToo
  tools.TavixLimits.FileLargerThanTheAddressSpaceLimit
  tools.TavixLimits.RefusedThreadsLowerTheWorkerCount
  tools.TavixRepair.ThreeBitsAtTTwoInALongCodeword
  tools.TavixStream.ArchiveNamesThatAreLinksAreWrittenThrough
  tools.TavixStream.StreamsAreReadInOrder
  tools.TavixStream.StreamsAreWrittenInOrder)

foreach(list_var ${TAVIX_TEST_LISTS})
  foreach(test ${${list_var}})
    if(test IN_LIST slow_tests)
      set(labels slow)
    else()
      set(labels quick)
    endif()
    # The mount's tests start a FUSE server, which serves requests on many threads.
    if(test MATCHES "^tools\\.Mount")
      list(APPEND labels fuse threads)
    elseif(test MATCHES "Thread|Job")
      list(APPEND labels threads)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endforeach()
