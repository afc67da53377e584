document.getElementById("root").textContent = "Quillmoor";
