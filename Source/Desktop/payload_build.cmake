# Assembles the editor plug-ins the desktop program ships, `Plugins` beside the program: the Unreal
# Editor plug-in (its descriptor and built module) for one engine version, the Unity package's
# descriptor, and the manifest naming them.
# Inputs: OUT_DIR, MODULE (the built editor module), DESCRIPTOR_IN, RELEASE, ENGINE, VERSION_TEXT, BUILT_ON.
set(unreal_rel "Unreal/${ENGINE}/NorvaneIntegration")
set(unity_rel "Unity/com.velstrom.norvane")
set(NORVANE_PLUGIN_RELEASE ${RELEASE})
set(NORVANE_VERSION_TEXT ${VERSION_TEXT})
set(NORVANE_PAYLOAD_ENGINE ${ENGINE})

# Start from nothing, so that a file dropped from the build leaves the payload too.
file(REMOVE_RECURSE "${OUT_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}/${unreal_rel}/Binaries/Linux" "${OUT_DIR}/${unity_rel}")
configure_file("${DESCRIPTOR_IN}" "${OUT_DIR}/${unreal_rel}/NorvaneIntegration.uplugin" @ONLY)
get_filename_component(module_name "${MODULE}" NAME)
file(COPY_FILE "${MODULE}" "${OUT_DIR}/${unreal_rel}/Binaries/Linux/${module_name}")
file(WRITE "${OUT_DIR}/${unity_rel}/package.json"
  "{\n  \"name\": \"com.velstrom.norvane\",\n  \"version\": \"${RELEASE}.0.0\",\n  \"displayName\": \"Norvane\"\n}\n")
file(WRITE "${OUT_DIR}/manifest.json"
  "{\n  \"pluginRelease\": ${RELEASE},\n  \"unreal\": [\n    {\"engine\": \"${ENGINE}\", \"path\": \"${unreal_rel}\", \"builtOn\": \"${BUILT_ON}\"}\n  ],\n"
  "  \"unity\": {\"min\": \"2021.3\", \"max\": \"6000.2\", \"label\": \"Unity 2021.3 to 6000.2\", \"path\": \"${unity_rel}\"}\n}\n")
