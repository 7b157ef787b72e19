// A chosen picture becomes the largest centred square of it, drawn on a 128 by 128 canvas, as a PNG.
export const PICTURE_SIZE = 128;
export const UNREADABLE_PICTURE = "That image could not be read.";

export function centredSquare(width: number, height: number): { sx: number; sy: number; side: number } {
  const side = Math.min(width, height);
  return { sx: (width - side) / 2, sy: (height - side) / 2, side };
}

export async function squarePicture(file: Blob): Promise<string> {
  const url = URL.createObjectURL(file);
  try {
    const image = new Image();
    image.src = url;
    try {
      await image.decode();
    } catch {
      throw { message: UNREADABLE_PICTURE };
    }
    if (image.naturalWidth === 0 || image.naturalHeight === 0) throw { message: UNREADABLE_PICTURE };
    const canvas = document.createElement("canvas");
    canvas.width = PICTURE_SIZE;
    canvas.height = PICTURE_SIZE;
    const { sx, sy, side } = centredSquare(image.naturalWidth, image.naturalHeight);
    canvas.getContext("2d")?.drawImage(image, sx, sy, side, side, 0, 0, PICTURE_SIZE, PICTURE_SIZE);
    return canvas.toDataURL("image/png");
  } finally {
    URL.revokeObjectURL(url);
  }
}

// The base64 part of a data URL (after the first comma).
export function base64Of(dataUrl: string): string {
  return dataUrl.slice(dataUrl.indexOf(",") + 1);
}
