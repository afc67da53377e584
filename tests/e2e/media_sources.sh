# The data-URL commands through the headless shell: local audio and images, empty and remote
# sources, and the guard against loopback URLs without a configured provider.
source "$(dirname "$0")/lib/headless.bash"
start_app

printf 'ID3\x03\x00fake-mp3-frames' >"$T/song.MP3"
expect_eq "audio data URL" "data:audio/mpeg;base64,$(base64 -w0 "$T/song.MP3")" \
  "$(ipc_value load_audio_source_data_url "$(jq -cn --arg s "  $T/song.MP3 " '{source:$s}')" | jq -r .)"
printf 'RIFF' >"$T/sound.aiff"
expect_eq "unlisted audio" "data:audio/wav;base64,UklGRg==" \
  "$(ipc_value load_audio_source_data_url "$(jq -cn --arg s "file://$T/sound.aiff" '{source:$s}')" | jq -r .)"
expect_eq "empty video" "Video source is empty" "$(ipc_error load_video_source_data_url '{"source":"   "}')"
expect_eq "empty audio" "Audio source is empty" "$(ipc_error load_audio_source_data_url '{"source":""}')"
expect_eq "quicktime data URL" "data:video/quicktime;base64,AAAA" \
  "$(ipc_value load_video_source_data_url '{"source":"data:video/quicktime;base64,AAAA"}' | jq -r .)"
expect_eq "missing argument" "invalid args \`source\` for command \`load_video_source_data_url\`: command load_video_source_data_url missing required key source" \
  "$(ipc_error load_video_source_data_url '{}')"

expect_eq "loopback video without provider" \
  "Remote video materialize failed via system for 127.0.0.1/view: system route rejected unconfigured local remote video 127.0.0.1/view" \
  "$(ipc_error load_video_source_data_url '{"source":"http://127.0.0.1:8188/view"}')"

printf '\xff\xd8\xff\xe0jpeg' >"$T/shot.jpeg"
cp "$T/shot.jpeg" "$T/SHOT.JPG"
expect_eq "jpeg by its ending" "data:image/jpeg;base64,/9j/4GpwZWc=" \
  "$(ipc_value load_image "$(jq -cn --arg p "\"$T/shot.jpeg\"" '{filePath:$p}')" | jq -r .)"
expect_eq "upper-case ending" "data:image/png;base64,/9j/4GpwZWc=" \
  "$(ipc_value load_image "$(jq -cn --arg p "FILE://$T/SHOT.JPG" '{filePath:$p}')" | jq -r .)"
# load_image reads local files only: a web URL is never fetched.
expect_eq "web URL" "Failed to read file: No such file or directory (os error 2)" \
  "$(ipc_error load_image '{"filePath":"http://127.0.0.1:8188/view.png"}')"
wait_until 30 log_count_reaches 1 "Loading image from: $T/shot.jpeg" || fail "no log record of the load"
echo "media sources: ok"
